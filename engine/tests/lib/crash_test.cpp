#include "engine/src/lib/crash.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/platform/platform.h"

namespace zelk::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CrashHookTest : public ::testing::Test {
protected:
    // The crash log sits beside the running executable: here, the test program.
    static std::string crash_log() {
        std::ifstream in(platform::executable_path()->parent_path() / "zelk_crash.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A marker that no other run writes.
    const std::string marker_ = "marker-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST(PanicMessageTest, NamesFixedTextsAndHidesComposedOnes) {
    const auto where = std::source_location::current();
    const std::string location = "engine/tests/lib/crash_test.cpp:" + std::to_string(where.line()) + ":" +
                                 std::to_string(where.column());
    EXPECT_EQ(panic_message({std::string("broken"), where}), "ZelkVPN Panic: broken\n\nLocation: " + location);
    EXPECT_EQ(panic_message({std::nullopt, where}), "ZelkVPN Panic occurred\n\nLocation: " + location);
}

TEST_F(CrashHookTest, ExceptionAtAnExportIsLoggedShownAndEndsTheProcess) {
    EXPECT_DEATH(
        {
            install_panic_hook();
            guard_export([]() -> int { throw std::runtime_error("secret detail"); });
        },
        AllOf(HasSubstr("[message box] ZelkVPN Error: ZelkVPN Panic occurred\n\nLocation: engine/tests/lib/crash_test.cpp:"),
              Not(HasSubstr("secret detail"))));
}

TEST_F(CrashHookTest, FixedTextGoesToTheCrashLog) {
    EXPECT_DEATH(
        {
            install_panic_hook();
            fatal(marker_.c_str());
        },
        HasSubstr("ZelkVPN Panic: " + marker_));
    const std::string log = crash_log();
    const size_t at = log.find("] ZelkVPN Panic: " + marker_ + "\n\nLocation: engine/tests/lib/crash_test.cpp:");
    ASSERT_NE(at, std::string::npos);
    // "[YYYY-MM-DD HH:MM:SS] " before the message.
    ASSERT_GE(at, 20u);
    EXPECT_TRUE(std::regex_match(log.substr(at - 20, 22), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )")))
        << log.substr(at - 20, 22);
}

TEST_F(CrashHookTest, WithoutTheHookTheProcessEndsSilently) {
    EXPECT_DEATH(fatal(marker_.c_str()), Not(HasSubstr("message box")));
    EXPECT_EQ(crash_log().find(marker_), std::string::npos);
}

TEST_F(CrashHookTest, ExceptionAtTheTopOfATaskIsFatal) {
    EXPECT_DEATH(
        {
            install_panic_hook();
            boost::asio::io_context ctx;
            spawn_task(ctx.get_executor(), []() -> boost::asio::awaitable<void> {
                throw std::logic_error("task failed");
                co_return;
            }());
            ctx.run();
        },
        HasSubstr("ZelkVPN Panic occurred"));
}

}  // namespace
}  // namespace zelk::engine

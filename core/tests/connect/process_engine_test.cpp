// ProcessEngine with real processes: small scripts stand in for xray.exe so each way a proxy
// program can behave (serves, exits, never listens, is missing) is one row.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/engine/process_engine.h"

namespace zelk::engine {
namespace {

namespace fsys = std::filesystem;

std::string readAll(const fsys::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A port held for a row: bound here and never listened on, so a connect to it is refused and no
// other test can take it meanwhile (a port merely found free could get a parallel test's
// listener, which a program that never listens would then seem to own).
class HeldPort {
public:
    HeldPort() : acceptor_(io_) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// A port another program listens on, as another proxy client would hold 10808.
class ListeningPort {
public:
    ListeningPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

std::string configFor(int port) {
    return "{\n  \"inbounds\": [\n    {\n      \"tag\": \"zelk-in\",\n      \"listen\": \"127.0.0.1\",\n      \"port\": " +
           std::to_string(port) + ",\n      \"protocol\": \"socks\"\n    }\n  ]\n}";
}

class ProcessEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fsys::temp_directory_path() / ("engine-test-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(root_);
        fsys::create_directories(root_ / "bin");
        workDir_ = root_ / "data" / "nested";
    }
    void TearDown() override { fsys::remove_all(root_); }

    // A stand-in xray.exe made of the given shell script body.
    fsys::path program(const std::string& body) {
        const auto p = root_ / "bin" / "xray.exe";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fsys::permissions(p, fsys::perms::owner_all);
        return p;
    }

    // Listens on the SOCKS port of the configuration it is given and notes how it was run.
    fsys::path servingProgram() {
        const std::string ran = (root_ / "ran").string();
        return program("pwd > '" + ran + "'; printf '%s|' \"$@\" >> '" + ran + "'\n" +
                       "exec perl -MIO::Socket::INET -e '\n"
                       "local $/; open my $f, \"<\", $ARGV[2] or die; my $c = <$f>;\n"
                       "my ($port) = $c =~ /\"port\": (\\d+)/;\n"
                       "my $s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1\", LocalPort => $port, Listen => 5) or die;\n"
                       "sleep 60 while 1;' \"$@\"");
    }

    fsys::path root_, workDir_;
    std::unique_ptr<launch::ProcessLauncher> launcher_ = launch::makeSystemLauncher();
};

TEST_F(ProcessEngineTest, StartsTheProgramOnTheConfigurationAndStopsIt) {
    ProcessEngine eng(*launcher_, servingProgram(), workDir_, {});
    const std::string config = configFor(freePort());
    const zelk::Status started = eng.Start(config);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(eng.Status(), orchestrator::EngineStatus::Running);

    const auto configPath = workDir_ / "xray.json";
    EXPECT_EQ(readAll(configPath), config);
    EXPECT_EQ(fsys::status(configPath).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
    EXPECT_EQ(fsys::status(workDir_).permissions() & fsys::perms::all, fsys::perms::owner_all);
    EXPECT_EQ(readAll(root_ / "ran"), workDir_.string() + "\nrun|-c|" + configPath.string() + "|");

    // A configuration a previous core left behind is gone as soon as an engine takes over.
    {
        ASSERT_TRUE(eng.Stop());
        std::ofstream(configPath) << "{\"id\":\"left-over\"}";
        ProcessEngine next(*launcher_, servingProgram(), workDir_, {});
        EXPECT_FALSE(fsys::exists(configPath));
        ASSERT_TRUE(eng.Start(config));
    }

    const zelk::Status again = eng.Start(config);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "engine already running");

    EXPECT_TRUE(eng.Stop());
    EXPECT_EQ(eng.Status(), orchestrator::EngineStatus::Stopped);
    // xray.json holds the user id: it does not outlive the connection.
    EXPECT_FALSE(fsys::exists(configPath));
    EXPECT_TRUE(eng.Stop());
}

// Once started, the program's end of its own is reported (a blocked wait on the child, no
// polling); its end through Stop is not, nor a late end after Stop.
TEST_F(ProcessEngineTest, AProgramThatEndsByItselfIsReported) {
    const std::string pidFile = (root_ / "pid").string();
    const fsys::path serving = servingProgram();
    const std::string body = readAll(serving);
    std::ofstream(serving) << "#!/bin/sh\necho $$ > '" << pidFile << "'\n" << body.substr(body.find('\n') + 1);
    ProcessEngine eng(*launcher_, serving, workDir_, {});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> reports;
    eng.SetStoppedHandler([&](const Error& why) {
        std::lock_guard lock(mu);
        reports.push_back(why.message());
        cv.notify_all();
    });

    ASSERT_TRUE(eng.Start(configFor(freePort())));
    ASSERT_TRUE(eng.Stop());
    ASSERT_TRUE(eng.Start(configFor(freePort())));
    const pid_t pid = std::stoi(readAll(pidFile));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.empty(); }));
    }
    EXPECT_TRUE(eng.Stop());
    eng.SetStoppedHandler(nullptr);
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, std::vector<std::string>{"xray.exe exited: signal: killed"});
}

TEST_F(ProcessEngineTest, StartFailures) {
    struct Case {
        const char* name;
        std::function<fsys::path()> binary;
        std::string error;  // a prefix of the expected text
    };
    const Case cases[] = {
        {"no binary path", [] { return fsys::path(); }, "xray binary path is required"},
        {"missing program", [&] { return root_ / "bin" / "missing.exe"; },
         "start xray: exec " + (root_ / "bin" / "missing.exe").string() + ": No such file or directory"},
        {"program exits at once", [&] { return program("echo bad config >&2; exit 23"); },
         "start xray: xray.exe exited: exit status 23"},
        {"program never listens", [&] { return program("exec sleep 30"); }, "start xray: socks port 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessEngine eng(*launcher_, c.binary(), workDir_, root_ / "xray.json");
        const HeldPort held;
        const zelk::Status st = eng.Start(configFor(held.port()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
        EXPECT_EQ(eng.Status(), orchestrator::EngineStatus::Stopped);
        EXPECT_FALSE(fsys::exists(root_ / "xray.json"));
    }
}

// Somebody else listening on the SOCKS port is no proxy program of ours, whether the program
// fails to bind and ends or lives on without the port: the error names the port and its holder.
TEST_F(ProcessEngineTest, APortAnotherProgramHoldsIsNamed) {
    const std::string holder = "pid " + std::to_string(getpid()) + " (" + fsys::read_symlink("/proc/self/exe").string() +
                               ")";
    const std::function<fsys::path()> programs[] = {[&] { return servingProgram(); },
                                                    [&] { return program("exec sleep 30"); }};
    for (const auto& binary : programs) {
        ProcessEngine eng(*launcher_, binary(), workDir_, {});
        const ListeningPort taken;
        const zelk::Status st = eng.Start(configFor(taken.port()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  "start xray: socks port 127.0.0.1:" + std::to_string(taken.port()) + " is taken by " + holder);
        EXPECT_EQ(eng.Status(), orchestrator::EngineStatus::Stopped);
    }
}

// A folder or a file that cannot be made is the system's own error, and nothing is started.
TEST_F(ProcessEngineTest, UnwritableFolderOrConfigurationIsTheSystemsError) {
    std::ofstream(root_ / "plain-file") << "x";
    struct Case {
        fsys::path workDir, configPath;
    };
    const Case cases[] = {
        {root_ / "plain-file" / "data", {}},
        {workDir_, root_ / "plain-file" / "xray.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workDir.string() + " " + c.configPath.string());
        fsys::remove(root_ / "ran");
        ProcessEngine eng(*launcher_, servingProgram(), c.workDir, c.configPath);
        const zelk::Status st = eng.Start(configFor(freePort()));
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("plain-file"), std::string::npos) << st.error().message();
        EXPECT_FALSE(fsys::exists(root_ / "ran"));
    }
}

}  // namespace
}  // namespace zelk::engine

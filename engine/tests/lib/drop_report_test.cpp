#include "engine/src/lib/drop_report.h"

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// The lines a run of drops, ticks and a final flush writes, on a clock the test sets.
class DropReportTest : public ::testing::Test {
protected:
    void at(std::chrono::milliseconds t) { now_ = Time{} + 1h + t; }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const std::string& line : logger_->get_logs(Logger::kCapacity)) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }

    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>();
    Time now_ = Time{} + 1h;
    DropReport report_{logger_, "Failed to write to TUN", 1s, [this] { return now_; }};
    const VpnError full_{ErrorKind::IoError, "Wintun send failed: IoError(\"Failed to allocate send packet\")"};
    const VpnError too_long_{ErrorKind::InvalidPacket, "Packet size 1501 exceeds MTU 1500"};
};

TEST_F(DropReportTest, AFloodGivesOneLinePerIntervalWithItsCount) {
    ::testing::internal::CaptureStderr();  // the log's echo of ERROR lines
    // The first drop is reported at once; the 999 after it within the second are counted.
    at(0ms);
    report_.dropped(too_long_);
    for (int i = 1; i < 1000; ++i) {
        at(std::chrono::milliseconds(i));
        report_.dropped(full_);
        report_.tick();
    }
    EXPECT_EQ(lines().size(), 1u);
    // A second after the first line the next tick reports them, even without a new drop.
    at(999ms);
    report_.tick();
    EXPECT_EQ(lines().size(), 1u);
    at(1000ms);
    report_.tick();
    report_.tick();  // nothing new: no line
    // A lone drop after a quiet spell is reported at once; one shortly after it waits for the flush.
    at(5000ms);
    report_.dropped(too_long_);
    at(5200ms);
    report_.dropped(full_);
    report_.tick();
    report_.flush();
    report_.flush();
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ERROR: Failed to write to TUN: " + too_long_.message() + " (1 packet dropped)",
                           "ERROR: Failed to write to TUN: " + full_.message() + " (999 packets dropped)",
                           "ERROR: Failed to write to TUN: " + too_long_.message() + " (1 packet dropped)",
                           "ERROR: Failed to write to TUN: " + full_.message() + " (1 packet dropped)",
                       }));
}

}  // namespace
}  // namespace zelk::engine

// The built core under clients that hold large request bodies: 1,500 connections each send the
// header and all but the last byte of a 1 MiB - 1 body and then wait. The core keeps answering,
// and its memory stays bounded while they hold and after they go.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kClients = 1500;
constexpr size_t kBodyBytes = (size_t{1} << 20) - 1;
// The bound on the core's peak resident memory: the bodies it reads at once (an 8 MiB budget)
// and 256 connections' buffers, over the little it needs idle.
constexpr long kPeakRssBoundKiB = 64 << 10;

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

void raiseDescriptorLimit() {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, rlim_t{kClients + 100}) << "too few file descriptors for the clients";
}

TEST(CoreUnderLoad, HeldBodiesKeepMemoryBounded) {
    raiseDescriptorLimit();
    CoreHome home;
    home.writeAppJson();
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();
    ASSERT_EQ(httpGet(*port, "/api/status").status, 200u);
    const size_t profiles = json::parse(httpGet(*port, "/api/profiles").body)->size();
    const long idleKiB = statusKiB(core.pid(), "VmRSS");

    // The peak: the kernel's high-water mark, and samples taken meanwhile (the mark may lag).
    std::atomic<bool> sampling{true};
    std::atomic<long> sampledKiB{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            sampledKiB.store(std::max(sampledKiB.load(), statusKiB(core.pid(), "VmRSS")));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread io([&ioc] { ioc.run(); });
    const std::string header = "POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBodyBytes) +
                               "\r\n\r\n";
    const std::string body(kBodyBytes - 1, 'x');  // the last byte is never sent
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int k = 0; k < kClients; ++k) {
        auto s = std::make_unique<tcp::socket>(ioc);
        boost::system::error_code ec;
        s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), ec);
        ASSERT_FALSE(ec) << "client " << k << ": " << ec.message();
        const std::vector<asio::const_buffer> parts{asio::buffer(header), asio::buffer(body)};
        asio::async_write(*s, parts, [](const boost::system::error_code&, size_t) {});
        clients.push_back(std::move(s));
    }

    // Answered while they hold (behind them in the listen queue at worst).
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    const long holdingKiB = statusKiB(core.pid(), "VmRSS");

    asio::post(ioc, [&clients] {
        for (auto& s : clients) {
            boost::system::error_code ec;
            s->close(ec);
        }
    });
    work.reset();
    io.join();
    clients.clear();
    EXPECT_EQ(httpGet(*port, "/api/status").status, 200u);
    EXPECT_EQ(json::parse(httpGet(*port, "/api/profiles").body)->size(), profiles);
    const long afterKiB = statusKiB(core.pid(), "VmRSS");
    sampling.store(false);
    sampler.join();
    const long peakKiB = std::max(statusKiB(core.pid(), "VmHWM"), sampledKiB.load());
    std::cout << "core memory: idle " << idleKiB << " KiB, holding " << holdingKiB << " KiB, after " << afterKiB
              << " KiB, peak " << peakKiB << " KiB (bound " << kPeakRssBoundKiB << " KiB)\n";
    ::testing::Test::RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, kPeakRssBoundKiB);
    EXPECT_NE(core.stderrText().find("api: listening"), std::string::npos);
}

}  // namespace
}  // namespace zelk::testing

// The built core under hostile clients on the same machine:
//  - 1,500 connections each send the header and all but the last byte of a 1 MiB - 1 body and
//    then wait: the core keeps answering, and its memory stays bounded while they hold and after
//    they go;
//  - more connections than the core serves at once held idle, with half a request head, or
//    announcing a large body: the app's status, connect and disconnect are answered all the same;
//  - JSON bodies of 87,000 members and nested far too deep: answered as any bad request, for
//    little CPU time, and the memory they took comes back.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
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

// Under AddressSanitizer the core keeps freed memory in quarantine and shadow memory beside all
// of it: its resident figures are printed but bound nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

constexpr int kClients = 1500;
constexpr size_t kBodyBytes = (size_t{1} << 20) - 1;
// The bound on the core's peak resident memory: the bodies it reads at once (an 8 MiB budget)
// and 256 connections' buffers, over the little it needs idle.
constexpr long kPeakRssBoundKiB = 64 << 10;

void raiseDescriptorLimit(size_t clients = kClients) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, rlim_t{clients + 100}) << "too few file descriptors for the clients";
}

// The process's user and system CPU time (/proc/<pid>/stat fields 14 and 15).
std::chrono::duration<double> cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k >= 14) ticks += std::stoull(field);
    }
    return std::chrono::duration<double>(double(ticks) / double(sysconf(_SC_CLK_TCK)));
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
    if (kMemoryBounds) {
        EXPECT_LT(peakKiB, kPeakRssBoundKiB);
    }
    EXPECT_NE(core.stderrText().find("api: listening"), std::string::npos);
}

// Who holds connections, and how, beside the app.
struct Holders {
    size_t idle = 0;        // connected, never a byte
    size_t halfHead = 0;    // half a request head
    size_t announcers = 0;  // a head announcing a 1 MiB body, then nothing
};

// The app's calls, each answered by the core within a limit far above what it needs: a failure
// means the callers were locked out.
void expectAppCallsAnswered(uint16_t port, const std::string& idBody, const std::string& when) {
    constexpr auto kLimit = std::chrono::seconds(20);
    const HttpCall calls[] = {
        {"GET", "/api/status", "", {}},
        {"POST", "/api/connect", idBody, {}},
        {"GET", "/api/status", "", {}},
        {"POST", "/api/disconnect", "", {}},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(httpStatusWithin(port, call, kLimit), 200u) << call.method << " " << call.target << " " << when;
    }
}

TEST(CoreUnderLoad, HeldConnectionsLeaveTheAppIn) {
    // Each count alone is above the 256 connections the core serves at once.
    const Holders holders{600, 300, 8};
    raiseDescriptorLimit(holders.idle + holders.halfHead + holders.announcers);
    CoreHome home;
    home.writeAppJson();
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();
    const auto imported = httpPost(*port, "/api/import", json::dumpCompact(json::Json{{"url", kConnectableLink}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string idBody = json::dumpCompact(json::Json{{"id", (*json::parse(imported.body))["id"]}});

    asio::io_context ioc;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
    const std::string halfHead = "GET /api/status HTTP/1.1\r\n" + host;
    const std::string announce = "POST /api/import HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n";
    std::vector<std::unique_ptr<tcp::socket>> held;
    const auto hold = [&](size_t count, const std::string& text) {
        for (size_t k = 0; k < count; ++k) {
            auto s = std::make_unique<tcp::socket>(ioc);
            boost::system::error_code ec;
            s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), ec);
            ASSERT_FALSE(ec) << ec.message();
            if (!text.empty()) asio::write(*s, asio::buffer(text), ec);
            held.push_back(std::move(s));
        }
    };
    hold(holders.idle, "");
    hold(holders.halfHead, halfHead);
    hold(holders.announcers, announce);
    expectAppCallsAnswered(*port, idBody, "while they hold");
    held.clear();
    expectAppCallsAnswered(*port, idBody, "after they went");
}

TEST(CoreUnderLoad, WideAndDeepBodiesCostLittle) {
    CoreHome home;
    home.writeAppJson();
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();
    std::string wide = "{";
    for (int i = 0; i < 87'000; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    wide += "}";
    ASSERT_LE(wide.size(), size_t{1} << 20);
    const std::string deep((size_t{1} << 20) - 64, '[');
    const std::string deepObject = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
        return text;
    }();

    // Sent at once, answered like any bad request.
    const auto cpuBefore = cpuTime(core.pid());
    auto wideReply = std::async(std::launch::async, [&] { return httpPost(*port, "/api/profiles/delete", wide); });
    auto deepReply = std::async(std::launch::async, [&] { return httpPost(*port, "/api/connect", deep); });
    auto deepObjectReply = std::async(std::launch::async, [&] { return httpPost(*port, "/api/settings", deepObject); });
    const HttpReply w = wideReply.get(), d = deepReply.get(), o = deepObjectReply.get();
    EXPECT_EQ(w.status, 400u);
    EXPECT_EQ(w.body, "{\"error\":\"missing id\"}\n");
    for (const HttpReply& r : {d, o}) {
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, "{\"error\":\"invalid json\"}\n");
    }
    // CPU time, not wall time: a loaded machine makes it no larger. Reading these bodies the
    // quadratic way took the core tens of seconds.
    const auto spent = cpuTime(core.pid()) - cpuBefore;
    std::cout << "core CPU for a wide and two deep bodies: " << spent.count() << " s\n";
    EXPECT_LT(spent.count(), 2.0);

    // Many deep bodies leave no memory behind.
    const long beforeKiB = statusKiB(core.pid(), "VmRSS");
    for (int k = 0; k < 24; ++k) EXPECT_EQ(httpPost(*port, "/api/import", deep).status, 400u);
    const long afterKiB = statusKiB(core.pid(), "VmRSS");
    std::cout << "core memory around 24 deep bodies: " << beforeKiB << " KiB before, " << afterKiB << " KiB after\n";
    if (kMemoryBounds) {
        EXPECT_LT(afterKiB - beforeKiB, 8 << 10);
    }
    EXPECT_EQ(httpGet(*port, "/api/status").status, 200u);
}

}  // namespace
}  // namespace zelk::testing

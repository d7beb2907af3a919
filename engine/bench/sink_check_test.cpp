// The bench's receiving end checks every byte against the pattern: an intact stream counts in
// full; a changed, missing or repeated block is caught where it happens and the wait ends. Each
// faulty stream is as long as the intact one, so a fault that went unseen fails the test rather
// than leaving it waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/bench/pattern.h"
#include "engine/bench/vless_sink.h"
#include "engine/src/vless/request_header.h"

namespace zelk::engine::bench {
namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Sends the request header and then data over one connection to the sink.
void send_stream(uint16_t port, const Bytes& data) {
    vless::VlessRequest request;
    request.user_id = kUser;
    request.port = 443;
    request.destination.value = std::string("www.example.com");
    Bytes all = vless::build_request_header(request);
    all.insert(all.end(), data.begin(), data.end());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (size_t at = 0; at < all.size();) {
        const ssize_t n = send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the sink ended a faulty stream
        at += static_cast<size_t>(n);
    }
    close(fd);
}

Bytes stream(size_t n) {
    const auto s = Pattern::get().at(0, n);
    return {s.begin(), s.end()};
}

TEST(BenchSink, ChecksEveryByteAgainstThePattern) {
    constexpr size_t kBlock = Pattern::kBlock;
    constexpr size_t kSize = 40 * kBlock;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* fault;  // "" for an intact stream
    };
    const Case cases[] = {
        {"intact", [](Bytes&) {}, ""},
        {"one byte changed", [](Bytes& b) { b[7 * kBlock + 700] ^= 0x01; }, "byte 11200 "},
        {"a block missing (the length made up at the end)",
         [](Bytes& b) {
             b.erase(b.begin() + 3 * kBlock, b.begin() + 4 * kBlock);
             const auto more = Pattern::get().at(kSize, kBlock);
             b.insert(b.end(), more.begin(), more.end());
         },
         "byte 4504 "},
        {"a block repeated",
         [](Bytes& b) { b.insert(b.begin() + 5 * kBlock, b.begin() + 4 * kBlock, b.begin() + 5 * kBlock); }, "byte 7504 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlessSink sink(SinkMode::Plain, kUser);
        Bytes data = stream(kSize);
        c.spoil(data);
        send_stream(sink.port(), data);
        const bool whole = sink.wait_for(kSize);
        if (*c.fault == '\0') {
            EXPECT_TRUE(whole);
            EXPECT_EQ(sink.received(), kSize);
            EXPECT_EQ(sink.fault(), "");
        } else {
            EXPECT_FALSE(whole);
            EXPECT_NE(sink.fault().find(c.fault), std::string::npos) << sink.fault();
        }
    }
}

}  // namespace
}  // namespace zelk::engine::bench

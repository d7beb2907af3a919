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

// The TUN bench's checks: a stream fed in pieces of any size, and datagrams or packets taken as
// the start of the block they name.
TEST(BenchPattern, StreamAndBlockChecksCatchAChangedByte) {
    constexpr size_t kBlock = Pattern::kBlock;
    Bytes data = stream(10 * kBlock);
    data[4 * kBlock + 33] ^= 0x80;
    StreamCheck check;
    EXPECT_TRUE(check.feed({data.data(), 999}));
    EXPECT_TRUE(check.feed({data.data() + 999, 5000}));  // up to the changed byte
    EXPECT_FALSE(check.feed({data.data() + 5999, 2000}));
    EXPECT_EQ(check.fault(), "byte 6033 of the stream is not the pattern's");
    EXPECT_FALSE(check.feed({data.data(), 1})) << "a stream stays faulty";

    for (const Pattern* pattern : {&Pattern::get(), &Pattern::udp()}) {
        SCOPED_TRACE(pattern == &Pattern::get() ? "stream shape" : "UDP shape");
        const auto whole = pattern->block(Pattern::kBlocks + 7);
        EXPECT_EQ(pattern->block_of(whole), 7u) << "block numbers run round the period";
        EXPECT_EQ(pattern->block_of(pattern->block(300, 64)), 300u);
        Bytes changed(whole.begin(), whole.end());
        changed.back() ^= 1;
        EXPECT_EQ(pattern->block_of(changed), std::nullopt);
        EXPECT_EQ(pattern->block_of(pattern->block(7, 8)), std::nullopt) << "too short to name its block";
        EXPECT_EQ(pattern->block_of(stream(kBlock + 1)), std::nullopt) << "longer than a block";
    }
    // The UDP shape passes a router: 10.0.0.2:5000 to 10.99.0.1:7, its IPv4 length the block's.
    const auto udp = Pattern::udp().block(3);
    EXPECT_EQ((Bytes{udp.begin(), udp.begin() + 4}), (Bytes{0x45, 0, 0x05, 0xdc}));
    EXPECT_EQ((Bytes{udp.begin() + 9, udp.begin() + 10}), Bytes{17});
    EXPECT_EQ((Bytes{udp.begin() + 16, udp.begin() + 24}), (Bytes{10, 99, 0, 1, 0x13, 0x88, 0, 7}));
}

}  // namespace
}  // namespace zelk::engine::bench

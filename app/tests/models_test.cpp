#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

#include "app/models/connection_stats.h"
#include "app/models/connection_status.h"
#include "app/models/data_error.h"
#include "app/models/profile.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

json::Json parse(const char* text) { return json::parse(text).value(); }

TEST(Profile, FromMapReadsTheCoreRecord) {
    const Profile p = Profile::fromMap(parse(R"({
        "id": "0123456789abcdef0123456789abcdef", "name": "Frankfurt 1", "country": "Germany",
        "city": "Frankfurt", "source": "user", "createdAt": "2024-01-02T03:04:05Z",
        "tags": ["fast", 1, null, "eu"],
        "server": {"address": "2001:db8::1", "port": 443, "userId": "not read", "reality": {}}})"));
    EXPECT_EQ(p, Profile("0123456789abcdef0123456789abcdef", "Frankfurt 1", "Germany", "Frankfurt", "2001:db8::1", 443,
                         {"fast", "eu"}, "user"));
    EXPECT_EQ(p.endpoint(), "2001:db8::1:443");
}

TEST(Profile, AbsentAndNullMembersTakeDefaults) {
    for (const char* text : {"{}", R"({"id":null,"server":null,"tags":null,"source":null})",
                             R"({"server":{"address":null,"port":null},"tags":"x"})"}) {
        const Profile p = Profile::fromMap(parse(text));
        EXPECT_EQ(p, Profile("", "", "", "", "", 0, {}, "preset")) << text;
        EXPECT_EQ(p.displayName(), "Unknown");
        EXPECT_EQ(p.cityName(), "Unknown");
        EXPECT_EQ(p.endpoint(), ":0");
    }
}

TEST(Profile, MembersOfAnotherKindAreErrors) {
    for (const char* text : {R"({"id": 5})", R"({"name": true})", R"({"server": "host"})", R"({"server": []})",
                             R"({"server": {"port": 443.0}})", R"({"server": {"port": "443"}})",
                             R"({"server": {"address": 1}})", R"({"source": {}})", "[]", "\"x\""}) {
        EXPECT_THROW(Profile::fromMap(parse(text)), DataError) << text;
    }
}

TEST(Profile, DerivedTexts) {
    struct Case {
        const char *country, *name, *city, *source;
        const char *display, *cityName;
        bool user;
    };
    const Case cases[] = {
        {"Germany", "Alpha", "Berlin", "preset", "Germany", "Berlin", false},
        {"", "Alpha", "", "User", "Alpha", "Alpha", true},
        {"", "", "Oslo", "USER", "Unknown", "Oslo", true},
        {"", "", "", "users", "Unknown", "Unknown", false},
    };
    for (const auto& c : cases) {
        const Profile p("id", c.name, c.country, c.city, "h", 1, {}, c.source);
        EXPECT_EQ(p.displayName(), c.display) << c.name;
        EXPECT_EQ(p.cityName(), c.cityName) << c.name;
        EXPECT_EQ(p.isUserSource(), c.user) << c.source;
    }
}

TEST(ConnectionStats, FromMapTakesEachKindOfValue) {
    const auto s = ConnectionStats::fromMap(
        parse(R"({"bytes_sent": 12.9, "bytes_received": "34", "packets_sent": "x", "connection_time": null})"));
    EXPECT_EQ(s, (ConnectionStats{12, 34, 0, 0, 0, 0}));

    struct Case {
        const char* value;
        int64_t expected;
    };
    const Case cases[] = {
        {"7", 7},
        {"-3", -3},
        {"-2.7", -2},
        {"1e3", 1000},
        {"\"-12\"", -12},
        {"\"1.5\"", 0},
        {"\" 5\"", 0},
        {"true", 0},
        {"[1]", 0},
        {"{}", 0},
        {"null", 0},
        {"18446744073709551615", INT64_MAX},
        {"1e300", INT64_MAX},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"last_activity": )") + c.value + "}";
        EXPECT_EQ(ConnectionStats::fromMap(parse(text.c_str())).lastActivity, c.expected) << c.value;
    }
}

TEST(ConnectionStats, MapAndJsonFormKeepTheKeyOrder) {
    const ConnectionStats s{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(s.toJson(), R"({"bytes_sent":1,"bytes_received":2,"packets_sent":3,"packets_received":4,)"
                          R"("connection_time":5,"last_activity":6})");
    EXPECT_EQ(ConnectionStats::fromMap(s.toMap()), s);
    EXPECT_EQ(ConnectionStats::empty(), (ConnectionStats{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.duration(), 5s);
}

TEST(ConnectionStats, FormatBytes) {
    struct Case {
        int64_t n;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {-5, "-5 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.3 KB"},  // 1.25 rounds up
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.13 GB"},  // 1.125 rounds up
        {1610612736, "1.50 GB"},
        {INT64_MAX, "8589934592.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionStats::formatBytes(c.n), c.text) << c.n;
}

TEST(ConnectionStats, FormatDuration) {
    struct Case {
        std::chrono::seconds d;
        const char* text;
    };
    const Case cases[] = {{0s, "0s"},         {7s, "7s"},          {59s, "59s"},        {60s, "1m 0s"},       {65s, "1m 5s"},
                          {3599s, "59m 59s"}, {3600s, "1h 0m 0s"}, {3725s, "1h 2m 5s"}, {90061s, "25h 1m 1s"}};
    for (const auto& c : cases) EXPECT_EQ(ConnectionStats::formatDuration(c.d), c.text) << c.d.count();
}

TEST(ConnectionStats, TextEqualityAndHash) {
    const ConnectionStats a{1536, 1048576, 2, 3, 65, 9};
    EXPECT_EQ(a.toString(), "ConnectionStats(sent: 1.5 KB, received: 1.0 MB, packets: 5, duration: 1m 5s)");

    const ConnectionStats same = a;
    EXPECT_EQ(a, same);
    EXPECT_EQ(a.hash(), same.hash());
    // Every counter takes part, in its place.
    std::unordered_set<size_t> hashes{a.hash()};
    for (int i = 0; i < 6; ++i) {
        ConnectionStats b = a;
        int64_t* fields[] = {&b.bytesSent,       &b.bytesReceived,  &b.packetsSent,
                             &b.packetsReceived, &b.connectionTime, &b.lastActivity};
        *fields[i] += 1;
        EXPECT_NE(a, b);
        hashes.insert(b.hash());
    }
    EXPECT_EQ(hashes.size(), 7u);
    EXPECT_NE((ConnectionStats{1, 2, 0, 0, 0, 0}).hash(), (ConnectionStats{2, 1, 0, 0, 0, 0}).hash());
}

TEST(ConnectionStatus, DisplayAndStageTexts) {
    struct PhaseCase {
        ConnectionPhase phase;
        const char* text;
    };
    const PhaseCase phases[] = {
        {ConnectionPhase::blocked, "Connection blocked"},   {ConnectionPhase::error, "Connection error"},
        {ConnectionPhase::connected, "Connected"},          {ConnectionPhase::disconnected, "Disconnected"},
        {ConnectionPhase::reconnecting, "Reconnecting..."}, {ConnectionPhase::disconnecting, "Disconnecting..."},
    };
    for (const auto& c : phases) {
        EXPECT_EQ(ConnectionStatus(c.phase, {.stage = ConnectionStage::applyingDns}).displayText(), c.text);
    }

    struct StageCase {
        ConnectionStage stage;
        const char* text;
    };
    const StageCase stages[] = {
        {ConnectionStage::none, "Connecting..."},
        {ConnectionStage::startingEngine, "Starting engine..."},
        {ConnectionStage::creatingTunnel, "Creating tunnel..."},
        {ConnectionStage::applyingRoutes, "Applying routes..."},
        {ConnectionStage::applyingFirewall, "Applying firewall rules..."},
        {ConnectionStage::applyingDns, "Applying DNS protection..."},
        {ConnectionStage::verifyingConnectivity, "Verifying connectivity..."},
    };
    for (const auto& c : stages) {
        const ConnectionStatus connecting(ConnectionPhase::connecting, {.stage = c.stage});
        EXPECT_EQ(connecting.stageText(), c.text);
        EXPECT_EQ(connecting.displayText(), c.text);
        // Outside the connecting phase the stage shows only in the stage text.
        EXPECT_EQ(ConnectionStatus(ConnectionPhase::connected, {.stage = c.stage}).stageText(), c.text);
    }
    EXPECT_EQ(toString(ConnectionPhase::connected), "ConnectionPhase.connected");
    EXPECT_EQ(toString(ConnectionStage::verifyingConnectivity), "ConnectionStage.verifyingConnectivity");
}

TEST(ConnectionStatus, CopyWithKeepsErrorAndRecovering) {
    const QDateTime t0 = QDateTime::currentDateTime().addSecs(-60);
    const ConnectionStatus base(ConnectionPhase::reconnecting, {.stage = ConnectionStage::startingEngine,
                                                                .detail = "Connectivity lost",
                                                                .error = "e",
                                                                .recovering = true,
                                                                .timestamp = t0});
    const ConnectionStatus copy = base.copyWith("Restarting tunnel", ConnectionStage::creatingTunnel);
    EXPECT_EQ(copy.phase(), ConnectionPhase::reconnecting);
    EXPECT_EQ(copy.stage(), ConnectionStage::creatingTunnel);
    EXPECT_EQ(copy.detail(), "Restarting tunnel");
    EXPECT_EQ(copy.error(), "e");
    EXPECT_TRUE(copy.recovering());
    EXPECT_GT(copy.timestamp(), t0);

    const ConnectionStatus moved = base.copyWith("Disconnecting", ConnectionStage::none, ConnectionPhase::disconnecting);
    EXPECT_EQ(moved.phase(), ConnectionPhase::disconnecting);
    EXPECT_EQ(moved.error(), "e");

    const ConnectionStatus plain(ConnectionPhase::disconnected);
    EXPECT_EQ(plain.stage(), ConnectionStage::none);
    EXPECT_FALSE(plain.detail().has_value());
    EXPECT_FALSE(plain.error().has_value());
    EXPECT_FALSE(plain.recovering());
}

}  // namespace
}  // namespace zelk::app

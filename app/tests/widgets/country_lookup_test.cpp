// The country lookup against cloudsim over HTTPS: the answers it takes and refuses, the bound on
// a lookup that stalls, what is asked, and the screen's cache of answers by host.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/screens/home/home_servers.h"
#include "app/screens/home/server_probes.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

QStringList requestLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST(CountryLookup, AnswersOfTheService) {
    test::trustDevelopmentCa();
    struct Case {
        const char* what;
        QStringList options;
        QString address;
        std::optional<QString> want;
        QString asked;  // the request line cloudsim logged
    };
    const Case cases[] = {
        {"a code", {"--country", "DE"}, "127.0.0.1", "DE", "GET /127.0.0.1/country/ 200"},
        {"trimmed and upper-cased", {"--country", " nl "}, "127.0.0.1", "NL", "GET /127.0.0.1/country/ 200"},
        {"three letters are no code", {"--country", "deu"}, "127.0.0.1", std::nullopt, "GET /127.0.0.1/country/ 200"},
        {"a failed status", {"--fail", "/127.0.0.1/country/=500"}, "127.0.0.1", std::nullopt, "GET /127.0.0.1/country/ 500"},
        {"an IPv6 literal goes as it is", {"--country", "IS"}, "::1", "IS", "GET /::1/country/ 200"},
        {"a literal in another form goes in its normal form",
         {"--country", "FR"},
         " 127.000.000.001 ",
         "FR",
         "GET /127.0.0.1/country/ 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString log = dir.filePath("requests.log");
        test::CloudsimProcess cloud(c.options + QStringList{"--requests-log", log});
        ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
        EXPECT_EQ(test::run(lookupCountryCode(cloud.baseUrl(), c.address, 10s)), c.want);
        EXPECT_EQ(requestLines(log), QStringList{c.asked});
    }
}

TEST(CountryLookup, OnlyAddressesAreSentAndAStallIsBounded) {
    test::trustDevelopmentCa();
    QTemporaryDir dir;
    const QString log = dir.filePath("requests.log");
    test::CloudsimProcess cloud({"--stall", "/127.0.0.1/country/", "--requests-log", log});
    ASSERT_TRUE(cloud.listening());
    // A name, or a text that would change the path, is never sent.
    for (const char* host : {"localhost", "127.0.0.1/../api/me", "127.0.0.1?x", ""})
        EXPECT_EQ(test::run(lookupCountryCode(cloud.baseUrl(), host, 10s)), std::nullopt) << host;
    EXPECT_TRUE(requestLines(log).isEmpty());
    // Only an https service is asked.
    EXPECT_EQ(test::run(lookupCountryCode(QUrl("http://127.0.0.1:1"), "127.0.0.1", 10s)), std::nullopt);
    // cloudsim never answers this one: the lookup gives up at its limit.
    EXPECT_EQ(test::run(lookupCountryCode(cloud.baseUrl(), "127.0.0.1", 500ms)), std::nullopt);
    EXPECT_EQ(requestLines(log), QStringList{"GET /127.0.0.1/country/ stalled"});
}

TEST(CountryLookup, NamesAreResolvedByTheSystem) {
    EXPECT_EQ(addressLiteral("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(addressLiteral("fe80::1%eth0"), "fe80::1");
    EXPECT_EQ(addressLiteral("localhost"), std::nullopt);
    const std::optional<QString> local = test::run(resolveFirstAddress("localhost", 5s));
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << local->toStdString();
}

// The screen asks for the codes its names do not give, once per host, and keeps only codes.
TEST(CountryLookup, TheScreenCachesCodesByHost) {
    test::trustDevelopmentCa();
    QTemporaryDir dir;
    const QString log = dir.filePath("requests.log");
    test::CloudsimProcess cloud({"--country", "IS", "--requests-log", log});
    ASSERT_TRUE(cloud.listening());
    test::FakeCore core;
    core.on("GET", "/api/profiles",
            test::FakeReply::json(200, R"([{"id":"a1","name":"Reykjavik","country":"Iceland","city":"Reykjavik",)"
                                       R"("source":"preset","server":{"address":"127.0.0.1","port":0}},)"
                                       R"({"id":"a2","name":"Frankfurt 2","country":"","city":"","source":"preset",)"
                                       R"("server":{"address":"10.0.0.1","port":0}},)"
                                       R"({"id":"a3","name":"Akureyri","country":"Iceland","city":"Akureyri",)"
                                       R"("source":"preset","server":{"address":" 127.0.0.1 ","port":0}}])"));
    QTemporaryDir noCore;
    test::HomeHarness h(core.baseUrl(), noCore.path());
    h.context.endpoints.countryLookup = cloud.baseUrl();
    h.build();
    const ServerState& s = h.controller->servers().state();
    ASSERT_TRUE(test::spinUntil([&] { return s.profileCountryCodes.size() == 3; }));
    EXPECT_EQ(s.profileCountryCodes.at("a1"), "IS");
    EXPECT_EQ(s.profileCountryCodes.at("a2"), "DE");  // by its name, without a lookup
    EXPECT_EQ(s.profileCountryCodes.at("a3"), "IS");
    EXPECT_EQ(s.hostCountryCache.at("127.0.0.1"), "IS");

    // A later lookup of a cached host asks nobody.
    const int asked = int(requestLines(log).size());
    EXPECT_EQ(test::run(h.controller->servers().fetchCountryCodeForHost("127.0.0.1")), "IS");
    EXPECT_EQ(requestLines(log).size(), asked);
}

TEST(CountryLookup, OnlyTwoLettersAreCached) {
    test::trustDevelopmentCa();
    test::CloudsimProcess cloud({"--country", "deu"});
    ASSERT_TRUE(cloud.listening());
    test::FakeCore core;
    QTemporaryDir noCore;
    test::HomeHarness h(core.baseUrl(), noCore.path());
    h.context.endpoints.countryLookup = cloud.baseUrl();
    h.context.intervals.serverListRetry = 1h;
    h.build();
    EXPECT_EQ(test::run(h.controller->servers().fetchCountryCodeForHost("127.0.0.1")), std::nullopt);
    EXPECT_TRUE(h.controller->servers().state().hostCountryCache.empty());
}

}  // namespace
}  // namespace zelk::app

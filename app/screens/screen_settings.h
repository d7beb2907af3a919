#pragma once
// The outside endpoints and the timer intervals the screens work with. The composition root
// fills them with the build's (a test with local endpoints and short intervals).

#include <chrono>

#include <QUrl>

#include "app/services/endpoints.h"

namespace zelk::app {

struct AppEndpoints {
    // "https://<host>[:<port>]" that answers GET "/?format=json" by {"ip": "<the caller's
    // public address>"}.
    QUrl publicAddress;
    // Answers a GET on "/<address>/country/" with the address's two-letter country code.
    QUrl countryLookup{QString::fromLatin1(endpoints::kCountryBaseUrl)};
    // The DNS-leak test page the diagnostics screen opens in the default browser (https only;
    // empty: the build's).
    QUrl dnsLeakTest;
};

struct AppIntervals {
    std::chrono::milliseconds networkWatchdog{std::chrono::seconds(15)};
    // The main screen's statistics loop samples this often while someone sees the figures, and
    // at statisticsUnseen while nobody does (closed to the tray, minimised, covered): the core's
    // counters add up, so the longer step loses nothing the usage reports count, and a sample is
    // taken at once when the figures come on screen again.
    std::chrono::milliseconds statistics{std::chrono::seconds(1)};
    std::chrono::milliseconds statisticsUnseen{std::chrono::seconds(5)};
    // While the main screen is on screen and shows no connection, it reads the core's status this
    // often, so a connection made elsewhere (the web page, the API) shows; it reads it at once
    // when it comes on screen, when its window is activated and when the tray's menu opens, and
    // not at all while nobody sees it. Zero: only at those moments.
    std::chrono::milliseconds coreWatch{std::chrono::seconds(3)};
    // Every request to an outside service gives up after this.
    std::chrono::milliseconds outsideRequestLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds outsideConnectLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds updatingLockQuitDelay{std::chrono::seconds(3)};
    // The start gate shows the main screen when the update check has not answered by then.
    std::chrono::milliseconds gateUpdateCheckLimit{std::chrono::seconds(10)};
    // A round of server pings runs this often (and after every server-list load); one ping gives
    // up after pingConnectLimit.
    std::chrono::milliseconds serverPings{std::chrono::seconds(20)};
    std::chrono::milliseconds pingConnectLimit{std::chrono::seconds(2)};
    // A country lookup, name resolution included, gives up after this.
    std::chrono::milliseconds countryLookupLimit{std::chrono::seconds(5)};
    // An empty server list (the core is not answering yet) is loaded again after this.
    std::chrono::milliseconds serverListRetry{std::chrono::seconds(1)};
    // The main screen asks the maker's web API for server health and metrics, and for
    // notifications, this often.
    std::chrono::milliseconds serverTelemetry{std::chrono::seconds(30)};
    std::chrono::milliseconds notifications{std::chrono::seconds(300)};
};

}  // namespace zelk::app

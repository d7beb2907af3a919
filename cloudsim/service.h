#pragma once
// Every route cloudsim serves, with the state behind them. One thread calls handle() at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloudsim/accounts.h"
#include "cloudsim/fleet.h"
#include "cloudsim/http.h"
#include "cloudsim/options.h"
#include "cloudsim/update_files.h"
#include "cloudsim/usage_check.h"

namespace zelk::cloudsim {

class CloudService {
public:
    using NowFn = std::function<int64_t()>;  // seconds since the epoch

    // boundPort is where the server listens (the update manifest's package URL names it).
    // notifications: the list to serve, or null for the built-in one.
    CloudService(const Options& options, uint16_t boundPort, json::Json notifications, NowFn now,
                 std::function<std::string()> newToken);

    Response handle(const Request& request);

    // Reads the --state file when there is one (a missing file is a fresh start).
    Status loadState();

    const Accounts& accounts() const { return accounts_; }

private:
    Response route(const Request& r);
    Response api(const Request& r, const std::string& route);
    Response anonInit(const Request& r);
    Response login(const Request& r);
    Response refresh(const Request& r);
    Response logout(const Request& r);
    Response me(const Request& r);
    Response devices(const Request& r);
    Response usageReport(const Request& r, bool signedIn);
    Response notifications(const Request& r);
    Response publicAddress(const Request& r) const;
    Response country(const Request& r) const;
    Response dnsLeakTestPage() const;
    bool signedIn(const Request& r) const;
    void logRequest(const Request& r, const Response& res) const;
    void logReport(const std::string& route, const json::Json& report) const;
    void saveState() const;

    const Options& options_;
    NowFn now_;
    Accounts accounts_;
    ReportChecker reports_;
    Fleet fleet_;
    UpdateFiles updates_;
};

// Unguessable tokens: 32 bytes from the system's random source in unpadded base64url.
std::string randomToken();

}  // namespace zelk::cloudsim

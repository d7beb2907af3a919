#pragma once
// The service's side of a usage report: the report must be well formed, signed with the
// installation's device secret (HMAC-SHA256 over nine fields joined by "|"), signed within the
// time window, and carry a nonce this installation has not used before.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cloudsim/accounts.h"
#include "common/json/json.h"

namespace zelk::cloudsim {

struct SignedFields {
    std::string installId;
    int64_t ts = 0;
    std::string nonce;
    std::string rxBytes;  // decimal
    std::string txBytes;  // decimal
    std::string serverName;
    std::string serverAddress;
    std::string protocol;
    bool connected = false;
};

// install id | ts | nonce | rx | tx | server name | server address | protocol | 1 or 0
std::string signedText(const SignedFields& f);
// Lower-case hex of HMAC-SHA256 keyed by the secret's bytes.
std::string expectedSignature(std::string_view deviceSecret, std::string_view text);

struct ReportVerdict {
    unsigned status = 200;
    std::string error;  // empty when accepted
    bool accepted() const { return error.empty(); }
};

class ReportChecker {
public:
    explicit ReportChecker(int64_t windowSeconds) : window_(windowSeconds) {}

    // Checks the body of one report from this installation at time now; an accepted report's
    // nonce is remembered.
    ReportVerdict check(const json::Json& body, const Install& install, int64_t now);

    // The nonces seen within the window, and back: a restarted service still refuses a replay.
    json::Json state() const;
    void restore(const json::Json& state);

private:
    void forgetOld(int64_t now);

    int64_t window_;
    std::map<std::string, int64_t> seen_;  // install id + "|" + nonce -> ts
};

}  // namespace zelk::cloudsim

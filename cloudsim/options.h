#pragma once
// cloudsim's command line.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/crypto/crypto.h"

namespace zelk::cloudsim {

struct Options {
    uint16_t port = 0;
    std::string certFile;  // PEM chain of the server certificate
    std::string keyFile;   // its PEM private key

    // Update server.
    std::string offerVersion = "1.4.12";
    std::string notes = "Improvements and fixes.";
    bool mandatory = false;
    std::optional<std::string> packagesDir;
    std::optional<crypto::Ed25519Seed> updateKey;

    // Web API.
    std::string accountEmail = "demo@zelkvpn.com";
    std::string accountPassword = "demo";
    int64_t accessTtlSeconds = 900;
    int64_t reportWindowSeconds = 300;
    std::set<std::string> banned;               // install ids
    std::map<std::string, std::string> health;  // server key -> status
    std::optional<std::string> notificationsFile;

    // Address lookups.
    std::optional<std::string> publicAddress;  // default: the caller's own address
    std::string country = "NL";

    // Faults and records.
    std::set<std::string> stalled;             // paths
    std::map<std::string, unsigned> failures;  // path -> status
    std::optional<std::string> requestsLog;
    std::optional<std::string> reportsLog;

    // Where the accounts, installations and recent report nonces are kept across restarts;
    // without it they live in memory only.
    std::optional<std::string> stateFile;

    // Answer TCP connections on the build's preset servers' addresses (see preset_servers.h).
    bool presetServers = false;
};

struct CommandLine {
    Options options;
    bool help = false;
};

// defaults carries the built-in port and certificate paths. Errors name the option.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, Options defaults);

std::string helpText(const Options& defaults);

}  // namespace zelk::cloudsim

#pragma once
// A server the user can connect to: a preset from the built-in list or one imported from a
// "vless://" share link. The same record is the profile store's JSON, the API's and the merge's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/base/time.h"
#include "common/json/json.h"

namespace zelk::profile {

// Where a profile came from. Stored files may hold other values or an empty text.
using Source = std::string;
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourcePreset = "preset";

struct Reality {
    std::string ServerName;
    std::string PublicKey;  // the link's own text form
    std::string ShortID;
    std::string Fingerprint;
    std::string SpiderX;

    bool operator==(const Reality&) const = default;
};

struct TransportSettings {
    std::string GRPCServiceName;
    std::string SplitHTTPHost;
    std::string SplitHTTPPath;
    std::string SplitHTTPMode;

    bool operator==(const TransportSettings&) const = default;
};

struct Server {
    std::string Address;  // host name or IP address, without brackets
    int64_t Port = 0;
    std::string UserID;
    std::string Flow;
    std::string Transport;  // lower case: "tcp", "grpc" or "splithttp" for a usable profile
    profile::Reality Reality;
    profile::TransportSettings TransportSettings;

    bool operator==(const Server&) const = default;
};

struct Profile {
    std::string ID;  // 32 lowercase hex characters
    std::string Name;
    std::string Country;
    std::string City;
    profile::Source Source;
    Time CreatedAt;
    Time UpdatedAt;
    std::vector<std::string> Tags;
    profile::Server Server;

    bool operator==(const Profile&) const = default;
};

// 16 bytes from the system's random source as 32 lowercase hex characters.
Result<std::string> NewID();

// Turns a share link into a new "user" profile with a new identifier. Only what is needed to
// tell the link apart is checked here; the rest fails when the proxy configuration is built.
Result<Profile> ParseVLESSURL(std::string_view raw);

struct HostPort {
    std::string host;
    int64_t port = 0;
};
// "host:port" or "[v6]:port" with the port in 1..65535.
Result<HostPort> splitHostPort(std::string_view hostport);

// JSON form: members in declared order, empty optional members omitted.
json::Json toJson(const Profile& p);
// Reads a profile from an object. Members of the wrong type are skipped and noted in the
// reader, so a file reader takes the rest and a request decoder can refuse the body.
Profile readProfile(json::FieldReader& r);

}  // namespace zelk::profile

#include "core/profile/profile.h"

#include <array>

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/encoding/encoding.h"
#include "core/profile/share_link.h"

namespace zelk::profile {
namespace {

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

const std::string& queryValue(const std::map<std::string, std::string>& q, const std::string& key) {
    static const std::string empty;
    const auto it = q.find(key);
    return it == q.end() ? empty : it->second;
}

}  // namespace

Result<std::string> NewID() {
    std::array<uint8_t, 16> bytes{};
    if (auto st = randomFill(bytes.data(), bytes.size()); !st) return st.error();
    return encoding::hexEncode(bytes);
}

Result<HostPort> splitHostPort(std::string_view text) {
    if (text.empty()) return Error("missing host");
    if (text.find(':') == std::string_view::npos) return Error("missing port");
    std::string_view host;
    std::string_view port;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return Error("missing ']' in address");
        if (close + 1 >= text.size() || text[close + 1] != ':') return Error("missing port");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected bracket in address");
    } else {
        const size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return Error("too many colons in address (an IPv6 address needs brackets)");
        }
        if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected bracket in address");
    }
    // A link whose host is empty could never connect; refuse it here rather than at connect.
    if (host.empty()) return Error("missing host");
    int64_t number = 0;
    const bool digitsOnly = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || !parseInt64(port, number)) return Error("invalid port");
    if (number < 1 || number > 65535) return Error("port out of range");
    return HostPort{std::string(host), number};
}

Result<Profile> ParseVLESSURL(std::string_view raw) {
    auto parts = splitLink(trimSpace(raw));
    if (!parts) return parts.error();
    if (parts->scheme != "vless") return Error("invalid scheme: expected vless");
    const std::string userID = trimmed(parts->user);
    if (!parts->hasUser || userID.empty()) return Error("missing vless user id");
    auto hp = splitHostPort(parts->hostport);
    if (!hp) return hp.error();

    std::string name = trimmed(parts->fragment);
    if (!name.empty()) {
        // Some generators encode the name twice, or as a query component ("+" for blanks).
        if (auto twice = percentDecode(name, true)) name = std::move(*twice);
    }
    auto id = NewID();
    if (!id) return id.error();

    const auto q = parseQuery(parts->rawQuery);
    const auto get = [&q](const char* key) { return trimmed(queryValue(q, key)); };
    const std::string security = get("security");
    if (!security.empty() && security != "reality") {
        return Error("unsupported security: only reality is supported");
    }
    const std::string encryption = get("encryption");
    if (!encryption.empty() && encryption != "none") {
        return Error("unsupported encryption: only none is supported");
    }

    Profile p;
    p.ID = std::move(*id);
    p.Name = name.empty() ? hp->host : name;
    p.Source = std::string(kSourceUser);
    p.CreatedAt = Time::now();
    p.UpdatedAt = Time::now();
    Server& s = p.Server;
    s.Address = hp->host;
    s.Port = hp->port;
    s.UserID = userID;
    s.Flow = get("flow");
    s.Transport = toLowerAscii(get("type"));
    if (s.Transport.empty()) s.Transport = "tcp";
    s.Reality.ServerName = get("sni");
    if (s.Reality.ServerName.empty()) s.Reality.ServerName = get("serverName");
    s.Reality.PublicKey = get("pbk");
    s.Reality.ShortID = get("sid");
    s.Reality.Fingerprint = get("fp");
    s.Reality.SpiderX = get("spx");
    s.TransportSettings.GRPCServiceName = get("serviceName");
    s.TransportSettings.SplitHTTPHost = get("host");
    s.TransportSettings.SplitHTTPPath = get("path");
    s.TransportSettings.SplitHTTPMode = get("mode");
    return p;
}

json::Json toJson(const Profile& p) {
    using json::Json;
    const auto putIf = [](Json& obj, const char* key, const std::string& value) {
        if (!value.empty()) obj[key] = value;
    };
    const Server& s = p.Server;
    Json reality = Json::object();
    reality["serverName"] = s.Reality.ServerName;
    reality["publicKey"] = s.Reality.PublicKey;
    reality["shortId"] = s.Reality.ShortID;
    reality["fingerprint"] = s.Reality.Fingerprint;
    putIf(reality, "spiderX", s.Reality.SpiderX);

    Json transport = Json::object();
    putIf(transport, "grpcServiceName", s.TransportSettings.GRPCServiceName);
    putIf(transport, "splitHttpHost", s.TransportSettings.SplitHTTPHost);
    putIf(transport, "splitHttpPath", s.TransportSettings.SplitHTTPPath);
    putIf(transport, "splitHttpMode", s.TransportSettings.SplitHTTPMode);

    Json server = Json::object();
    server["address"] = s.Address;
    server["port"] = s.Port;
    server["userId"] = s.UserID;
    putIf(server, "flow", s.Flow);
    server["transport"] = s.Transport;
    server["reality"] = std::move(reality);
    server["transportSettings"] = std::move(transport);

    Json out = Json::object();
    out["id"] = p.ID;
    out["name"] = p.Name;
    putIf(out, "country", p.Country);
    putIf(out, "city", p.City);
    out["source"] = p.Source;
    out["createdAt"] = json::timeValue(p.CreatedAt);
    out["updatedAt"] = json::timeValue(p.UpdatedAt);
    if (!p.Tags.empty()) out["tags"] = json::stringList(p.Tags);
    out["server"] = std::move(server);
    return out;
}

Profile readProfile(json::FieldReader& r) {
    Profile p;
    r.read("id", p.ID).read("name", p.Name).read("country", p.Country).read("city", p.City);
    r.read("source", p.Source).read("createdAt", p.CreatedAt).read("updatedAt", p.UpdatedAt);
    r.read("tags", p.Tags);
    if (const json::Json* server = r.object("server")) {
        json::FieldReader sr(*server);
        Server& s = p.Server;
        sr.read("address", s.Address).read("port", s.Port).read("userId", s.UserID);
        sr.read("flow", s.Flow).read("transport", s.Transport);
        if (const json::Json* reality = sr.object("reality")) {
            json::FieldReader rr(*reality);
            rr.read("serverName", s.Reality.ServerName).read("publicKey", s.Reality.PublicKey);
            rr.read("shortId", s.Reality.ShortID).read("fingerprint", s.Reality.Fingerprint);
            rr.read("spiderX", s.Reality.SpiderX);
            sr.absorb(rr);
        }
        if (const json::Json* ts = sr.object("transportSettings")) {
            json::FieldReader tr(*ts);
            tr.read("grpcServiceName", s.TransportSettings.GRPCServiceName);
            tr.read("splitHttpHost", s.TransportSettings.SplitHTTPHost);
            tr.read("splitHttpPath", s.TransportSettings.SplitHTTPPath);
            tr.read("splitHttpMode", s.TransportSettings.SplitHTTPMode);
            sr.absorb(tr);
        }
        r.absorb(sr);
    }
    return p;
}

}  // namespace zelk::profile

#include "core/platform/windows/change_journal.h"

#include <system_error>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/json/json.h"
#include "core/config/app_config.h"
#include "core/config/protected_folder.h"

namespace zelk::platform {
namespace {

using json::Json;

Json strings(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

Json encodeDns(const SystemDNSRecord& d) {
    Json adapters = Json::array();
    for (const auto& a : d.adapters) {
        adapters.push_back(Json{{"alias", a.alias}, {"servers", strings(a.servers)}, {"static", a.isStatic}});
    }
    Json replaced = Json::array();
    for (const auto& [server, b] : d.dohReplaced) {
        replaced.push_back(Json{{"server", server},
                                {"template", b.DohTemplate},
                                {"allowFallbackToUdp", b.AllowFallbackToUdp},
                                {"autoUpgrade", b.AutoUpgrade}});
    }
    return Json{{"adapters", std::move(adapters)},
                {"dohAdded", strings(d.dohAdded)},
                {"dohReplaced", std::move(replaced)},
                {"tunnelServers", strings(d.tunnelServers)}};
}

Json encodeKillSwitch(const KillSwitchRecord& k) {
    Json profiles = Json::array();
    for (const auto& p : k.profiles) {
        profiles.push_back(
            Json{{"name", p.name}, {"enabled", p.enabled}, {"defaultOutboundAction", p.defaultOutboundAction}});
    }
    Json j{{"rules", k.rules},
           {"complete", k.complete},
           {"servers", strings(k.scope.servers)},
           {"tunnelAddress", k.scope.tunnelAddress},
           {"dhcpServers", strings(k.dhcpServers)},
           {"profiles", std::move(profiles)},
           {"ruleIds", strings(k.ruleIds)}};
    if (k.legacyRules) j["legacyRules"] = true;
    return j;
}

Error unreadable(std::string_view what) { return Error("network journal: " + std::string(what)); }

// A list member of objects; nothing when absent or null.
Result<std::vector<const Json*>> objectList(const Json& obj, std::string_view key) {
    std::vector<const Json*> out;
    const Json* list = json::findMember(obj, key);
    if (list == nullptr || list->is_null()) return out;
    if (!list->is_array()) return unreadable(std::string(key) + " is not a list");
    for (const auto& item : *list) {
        if (!item.is_object()) return unreadable(std::string(key) + " holds a value that is not an object");
        out.push_back(&item);
    }
    return out;
}

Status decodeDns(const Json& obj, SystemDNSRecord& d) {
    auto adapters = objectList(obj, "adapters");
    if (!adapters) return adapters.error();
    for (const Json* item : *adapters) {
        DnsAdapterBackup b;
        json::FieldReader r(*item);
        r.read("alias", b.alias).read("servers", b.servers).read("static", b.isStatic);
        if (r.typeError() || b.alias.empty()) return unreadable("bad DNS adapter record");
        d.adapters.push_back(std::move(b));
    }
    json::FieldReader r(obj);
    r.read("dohAdded", d.dohAdded).read("tunnelServers", d.tunnelServers);
    if (r.typeError()) return unreadable("bad DNS-over-HTTPS list");
    auto replaced = objectList(obj, "dohReplaced");
    if (!replaced) return replaced.error();
    for (const Json* item : *replaced) {
        std::string server;
        dohBackup b;
        json::FieldReader ir(*item);
        ir.read("server", server).read("template", b.DohTemplate).read("allowFallbackToUdp", b.AllowFallbackToUdp);
        ir.read("autoUpgrade", b.AutoUpgrade);
        if (ir.typeError() || server.empty()) return unreadable("bad DNS-over-HTTPS record");
        d.dohReplaced[server] = std::move(b);
    }
    return {};
}

Status decodeKillSwitch(const Json& obj, KillSwitchRecord& k) {
    json::FieldReader r(obj);
    r.read("rules", k.rules).read("complete", k.complete).read("servers", k.scope.servers);
    r.read("tunnelAddress", k.scope.tunnelAddress).read("dhcpServers", k.dhcpServers);
    r.read("ruleIds", k.ruleIds).read("legacyRules", k.legacyRules);
    if (r.typeError()) return unreadable("bad kill switch record");
    // The names are handed to the firewall's cmdlets: only names the block gives its rules.
    for (const auto& id : k.ruleIds) {
        if (!isKillSwitchRuleId(id)) return unreadable("bad kill switch rule name");
    }

    auto profiles = objectList(obj, "profiles");
    if (!profiles) return profiles.error();
    for (const Json* item : *profiles) {
        ProfileState p;
        json::FieldReader pr(*item);
        pr.read("name", p.name).read("enabled", p.enabled).read("defaultOutboundAction", p.defaultOutboundAction);
        // The values are put back into the firewall: only the cmdlets' own words.
        if (pr.typeError() || !isProfileState(p)) return unreadable("bad firewall profile record");
        k.profiles.push_back(std::move(p));
    }
    return {};
}

class JournalFile final : public JournalStore {
public:
    explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {}

    Result<std::optional<std::string>> read() override {
        // Its records tell an elevated process what to change: one that someone else could have
        // written is not read.
        if (auto st = config::checkProtectedFile(path_); !st) return Error::wrap("not read", st.error());
        auto text = fs::readFile(path_);
        if (!text) {
            if (text.error().code() == fs::kNotFound) return std::optional<std::string>();
            return text.error();
        }
        return std::optional<std::string>(std::move(*text));
    }
    Status write(std::string_view text) override { return fs::writeFileAtomic(path_, text, 0600); }
    Status remove() override {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        if (ec) return Error("remove " + fs::pathText(path_) + ": " + ec.message());
        return {};
    }

private:
    std::filesystem::path path_;
};

void appendPart(std::string& out, const std::string& part) {
    if (!out.empty()) out += ", ";
    out += part;
}

}  // namespace

bool NetworkRecord::empty() const {
    return !held && !armed && tun.empty() && bypass.empty() && dns.empty() && firewall.empty() && killSwitch.empty() &&
           ipv6Off.empty();
}

std::string describe(const NetworkRecord& r) {
    std::string out;
    std::vector<std::string> hosts = r.bypass.gateway.empty() ? std::vector<std::string>() : r.bypass.ips;
    for (const auto& route : r.bypass.leftover) hosts.push_back(route.first);
    if (!hosts.empty()) appendPart(out, "host routes to " + join(hosts, " "));
    if (!r.tun.empty()) appendPart(out, "the TUN adapter " + quote(r.tun.name));
    if (!r.dns.adapters.empty()) {
        std::vector<std::string> aliases;
        for (const auto& a : r.dns.adapters) aliases.push_back(quote(a.alias));
        appendPart(out, "DNS servers of " + join(aliases, " "));
    }
    std::vector<std::string> doh = r.dns.dohAdded;
    for (const auto& [server, b] : r.dns.dohReplaced) doh.push_back(server);
    if (!doh.empty()) appendPart(out, "DNS-over-HTTPS for " + join(doh, " "));
    if (r.firewall.dnsRules) appendPart(out, "the DNS firewall rules");
    if (!r.ipv6Off.empty()) {
        std::vector<std::string> names;
        for (const auto& n : r.ipv6Off) names.push_back(quote(n));
        appendPart(out, "IPv6 of " + join(names, " "));
    }
    if (r.firewall.ipv6Rule) appendPart(out, "the IPv6 firewall rule");
    if (r.killSwitch.rules) appendPart(out, "the kill switch's block rules");
    if (!r.killSwitch.profiles.empty()) appendPart(out, "the firewall profiles' default outbound action");
    return out.empty() ? "nothing" : out;
}

std::string encodeJournal(const NetworkRecord& r) {
    Json leftover = Json::array();
    for (const auto& [ip, gateway] : r.bypass.leftover) leftover.push_back(Json{{"ip", ip}, {"gateway", gateway}});
    Json doc = Json::object();
    doc["version"] = 1;
    doc["held"] = r.held;
    doc["killSwitchArmed"] = r.armed;
    doc["tun"] = Json{{"name", r.tun.name},
                      {"configured", r.tun.configured},
                      {"routeGateway", r.tun.routeGateway},
                      {"interfaceGuid", r.tun.adapter.interfaceGuid},
                      {"pnpDeviceId", r.tun.adapter.pnpDeviceId}};
    doc["bypass"] = Json{{"gateway", r.bypass.gateway}, {"ips", strings(r.bypass.ips)}, {"leftover", std::move(leftover)}};
    doc["dns"] = encodeDns(r.dns);
    doc["firewall"] = Json{{"dnsRules", r.firewall.dnsRules}, {"ipv6Rule", r.firewall.ipv6Rule}};
    doc["killSwitch"] = encodeKillSwitch(r.killSwitch);
    doc["ipv6Off"] = strings(r.ipv6Off);
    return json::dumpFile(doc);
}

Result<NetworkRecord> decodeJournal(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return Error::wrap("network journal", doc.error());
    if (!doc->is_object()) return unreadable("not a JSON object");
    NetworkRecord rec;
    json::FieldReader top(*doc);
    top.read("held", rec.held).read("killSwitchArmed", rec.armed).read("ipv6Off", rec.ipv6Off);
    const Json* tun = top.object("tun");
    const Json* bypass = top.object("bypass");
    const Json* dns = top.object("dns");
    const Json* firewall = top.object("firewall");
    const Json* killSwitch = top.object("killSwitch");
    if (top.typeError()) return unreadable("a member has another type");
    if (tun != nullptr) {
        json::FieldReader r(*tun);
        r.read("name", rec.tun.name).read("configured", rec.tun.configured).read("routeGateway", rec.tun.routeGateway);
        r.read("interfaceGuid", rec.tun.adapter.interfaceGuid).read("pnpDeviceId", rec.tun.adapter.pnpDeviceId);
        if (r.typeError()) return unreadable("bad TUN record");
        // The identity decides which adapter is removed: only a Wintun adapter's, whole.
        if (!rec.tun.adapter.empty() && !isTunnelIdentity(rec.tun.adapter)) {
            return unreadable("the TUN adapter's identity is not a tunnel adapter's");
        }
        // The name decides which adapter a repair removes: only one the core could have named.
        if (!rec.tun.name.empty() && !config::isValidTunName(rec.tun.name)) {
            return unreadable("the TUN adapter name " + quote(rec.tun.name) + " is not one the core gives");
        }
    }
    if (bypass != nullptr) {
        json::FieldReader r(*bypass);
        r.read("gateway", rec.bypass.gateway).read("ips", rec.bypass.ips);
        if (r.typeError()) return unreadable("bad host route record");
        auto leftover = objectList(*bypass, "leftover");
        if (!leftover) return leftover.error();
        for (const Json* item : *leftover) {
            std::string ip, gateway;
            json::FieldReader ir(*item);
            ir.read("ip", ip).read("gateway", gateway);
            if (ir.typeError() || ip.empty() || gateway.empty()) return unreadable("bad host route record");
            rec.bypass.leftover.emplace_back(std::move(ip), std::move(gateway));
        }
    }
    if (dns != nullptr) {
        if (auto st = decodeDns(*dns, rec.dns); !st) return st.error();
    }
    if (firewall != nullptr) {
        json::FieldReader r(*firewall);
        r.read("dnsRules", rec.firewall.dnsRules).read("ipv6Rule", rec.firewall.ipv6Rule);
        // Before the block had profiles and allow rules it was three block rules under this mark,
        // removed by their display names.
        r.read("killSwitchRules", rec.killSwitch.rules);
        if (r.typeError()) return unreadable("bad firewall record");
    }
    if (killSwitch != nullptr) {
        if (auto st = decodeKillSwitch(*killSwitch, rec.killSwitch); !st) return st.error();
    }
    // Rules recorded without their unique names: a version that named them by display name only.
    if (rec.killSwitch.rules && rec.killSwitch.ruleIds.empty()) rec.killSwitch.legacyRules = true;
    return rec;
}

std::unique_ptr<JournalStore> journalFile(std::filesystem::path path) {
    return std::make_unique<JournalFile>(std::move(path));
}

ChangeJournal::ChangeJournal(std::unique_ptr<JournalStore> store) : store_(std::move(store)) {}

void ChangeJournal::setNoFolder(std::string why) {
    std::lock_guard lock(mu_);
    noFolder_ = std::move(why);
}

std::string ChangeJournal::noFolder() const {
    std::lock_guard lock(mu_);
    return noFolder_;
}

Result<NetworkRecord> ChangeJournal::load() {
    std::lock_guard lock(mu_);
    if (!store_) return record_;
    auto text = store_->read();
    if (!text) return text.error();
    if (!*text) {
        stored_ = "";
        return record_;
    }
    // Whatever the text, it is replaced by the next write.
    stored_ = **text;
    auto rec = decodeJournal(**text);
    if (!rec) return rec.error();
    record_ = std::move(*rec);
    return record_;
}

Status ChangeJournal::update(const std::function<void(NetworkRecord&)>& change) {
    std::lock_guard lock(mu_);
    change(record_);
    if (!store_) return {};
    const std::string text = record_.empty() ? std::string() : encodeJournal(record_);
    if (stored_ && *stored_ == text) return {};
    Status st = text.empty() ? store_->remove() : store_->write(text);
    if (!st) {
        // What the store holds is unknown now: the next update writes whatever it has.
        stored_.reset();
        return st;
    }
    stored_ = text;
    return {};
}

NetworkRecord ChangeJournal::current() const {
    std::lock_guard lock(mu_);
    return record_;
}

}  // namespace zelk::platform

// The configuration's JSON reader and writer, the routing-rule elements included.

#include <nlohmann/json.hpp>

#include "engine/src/config/config.h"
#include "engine/src/config/json_decode.h"

namespace zelk::engine {
namespace {

using json::Fault;
using json::Field;
using json::Node;
using json::Variant;
using Presence = Field::Presence;
using Json = nlohmann::ordered_json;

// --- reading ---------------------------------------------------------------------------------

bool read_ip(const Node& n, IpAddr& out, Fault& fault) {
    if (n.type != Node::Type::String) return json::type_fault(n, "IP address", fault);
    auto address = parse_ip_address(n.string);
    if (!address) return json::fault_after(n, "invalid IP address syntax", fault);
    out = *address;
    return true;
}

bool read_string_list(const Node& n, std::vector<std::string>& out, Fault& fault) {
    if (n.type != Node::Type::Array) return json::type_fault(n, "a sequence", fault);
    out.clear();
    for (const Node& item : n.items) {
        std::string s;
        if (!json::read_string(item, s, fault)) return false;
        out.push_back(std::move(s));
    }
    return true;
}

bool read_optional_string(const Node& n, std::optional<std::string>& out, Fault& fault) {
    return json::read_optional(n, out, json::read_string, fault);
}

bool read_rule_match(const Node& n, RuleMatch& out, Fault& fault);

bool read_match_list(const Node& n, std::vector<RuleMatch>& out, Fault& fault) {
    if (n.type != Node::Type::Array) return json::type_fault(n, "a sequence", fault);
    for (const Node& item : n.items) {
        RuleMatch m;
        if (!read_rule_match(item, m, fault)) return false;
        out.push_back(std::move(m));
    }
    return true;
}

bool read_protocol(const Node& n, IpProtocol& out, Fault& fault) {
    std::vector<Variant> variants;
    for (IpProtocol p : {IpProtocol::Icmp, IpProtocol::Tcp, IpProtocol::Udp, IpProtocol::Icmpv6, IpProtocol::Other}) {
        variants.push_back({ip_protocol_name(p), Variant::Shape::Unit, [&out, p](const Node*, Fault&) {
                                out = p;
                                return true;
                            }});
    }
    return json::read_variant(n, variants, fault);
}

bool read_action(const Node& n, RuleAction& out, Fault& fault) {
    std::vector<Variant> variants;
    for (RuleAction a : {RuleAction::Proxy, RuleAction::Direct, RuleAction::Block}) {
        variants.push_back({rule_action_name(a), Variant::Shape::Unit, [&out, a](const Node*, Fault&) {
                                out = a;
                                return true;
                            }});
    }
    return json::read_variant(n, variants, fault);
}

bool read_rule_match(const Node& n, RuleMatch& out, Fault& fault) {
    using Shape = Variant::Shape;
    const std::vector<Variant> variants = {
        {"All", Shape::Unit,
         [&](const Node*, Fault&) {
             out.value = RuleMatch::All{};
             return true;
         }},
        {"IpAddress", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::IpAddress m;
             if (!read_ip(*p, m.address, f)) return false;
             out.value = m;
             return true;
         }},
        {"IpRange", Shape::Struct,
         [&](const Node* p, Fault& f) {
             RuleMatch::IpRange m;
             const std::vector<Field> fields = {
                 {"network", Presence::Required, [&](const Node& v, Fault& g) { return read_ip(v, m.network, g); }},
                 {"prefix_len", Presence::Required,
                  [&](const Node& v, Fault& g) { return json::read_uint(v, "u8", m.prefix_len, g); }},
             };
             if (!json::read_record(*p, "struct variant RuleMatch::IpRange", fields, f)) return false;
             out.value = m;
             return true;
         }},
        {"Port", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::Port m;
             if (!json::read_uint(*p, "u16", m.port, f)) return false;
             out.value = m;
             return true;
         }},
        {"PortRange", Shape::Struct,
         [&](const Node* p, Fault& f) {
             RuleMatch::PortRange m;
             const std::vector<Field> fields = {
                 {"start", Presence::Required,
                  [&](const Node& v, Fault& g) { return json::read_uint(v, "u16", m.start, g); }},
                 {"end", Presence::Required, [&](const Node& v, Fault& g) { return json::read_uint(v, "u16", m.end, g); }},
             };
             if (!json::read_record(*p, "struct variant RuleMatch::PortRange", fields, f)) return false;
             out.value = m;
             return true;
         }},
        {"Protocol", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::Protocol m;
             if (!read_protocol(*p, m.protocol, f)) return false;
             out.value = m;
             return true;
         }},
        {"Domain", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::Domain m;
             if (!json::read_string(*p, m.domain, f)) return false;
             out.value = std::move(m);
             return true;
         }},
        {"And", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::And m;
             if (!read_match_list(*p, m.rules, f)) return false;
             out.value = std::move(m);
             return true;
         }},
        {"Or", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch::Or m;
             if (!read_match_list(*p, m.rules, f)) return false;
             out.value = std::move(m);
             return true;
         }},
        {"Not", Shape::Newtype,
         [&](const Node* p, Fault& f) {
             RuleMatch inner;
             if (!read_rule_match(*p, inner, f)) return false;
             out.value = RuleMatch::Not{Boxed<RuleMatch>(std::move(inner))};
             return true;
         }},
    };
    return json::read_variant(n, variants, fault);
}

bool read_routing_rule(const Node& n, RoutingRule& rule, Fault& fault) {
    const std::vector<Field> fields = {
        {"matcher", Presence::Required, [&](const Node& v, Fault& f) { return read_rule_match(v, rule.matcher, f); }},
        {"action", Presence::Required, [&](const Node& v, Fault& f) { return read_action(v, rule.action, f); }},
        {"description", Presence::Required,
         [&](const Node& v, Fault& f) { return json::read_string(v, rule.description, f); }},
        {"priority", Presence::Required,
         [&](const Node& v, Fault& f) { return json::read_uint(v, "u32", rule.priority, f); }},
        {"enabled", Presence::Required, [&](const Node& v, Fault& f) { return json::read_bool(v, rule.enabled, f); }},
    };
    return json::read_record(n, "struct RoutingRule", fields, fault);
}

bool read_rules(const Node& n, std::vector<RoutingRule>& out, Fault& fault) {
    if (n.type != Node::Type::Array) return json::type_fault(n, "a sequence", fault);
    out.clear();
    for (const Node& item : n.items) {
        RoutingRule rule;
        if (!read_routing_rule(item, rule, fault)) return false;
        out.push_back(std::move(rule));
    }
    return true;
}

bool read_uuid(const Node& n, Uuid& out, Fault& fault) {
    std::string text;
    if (!json::read_string(n, text, fault)) return false;
    auto id = parse_uuid(text);
    if (!id) return json::fault_after(n, id.error().message(), fault);
    out = *id;
    return true;
}

bool read_vless(const Node& n, VlessConfig& c, Fault& fault) {
    const std::vector<Field> fields = {
        {"address", Presence::Required, [&](const Node& v, Fault& f) { return json::read_string(v, c.address, f); }},
        {"port", Presence::Required, [&](const Node& v, Fault& f) { return json::read_uint(v, "u16", c.port, f); }},
        {"uuid", Presence::Required, [&](const Node& v, Fault& f) { return read_uuid(v, c.uuid, f); }},
        {"flow", Presence::Optional, [&](const Node& v, Fault& f) { return read_optional_string(v, c.flow, f); }},
        {"encryption", Presence::Defaulted, [&](const Node& v, Fault& f) { return json::read_string(v, c.encryption, f); }},
    };
    return json::read_record(n, "struct VlessConfig", fields, fault);
}

bool read_reality(const Node& n, RealityConfig& c, Fault& fault) {
    const std::vector<Field> fields = {
        {"public_key", Presence::Required, [&](const Node& v, Fault& f) { return json::read_string(v, c.public_key, f); }},
        {"short_id", Presence::Defaulted, [&](const Node& v, Fault& f) { return json::read_string(v, c.short_id, f); }},
        {"server_name", Presence::Required, [&](const Node& v, Fault& f) { return json::read_string(v, c.server_name, f); }},
        {"fingerprint", Presence::Defaulted,
         [&](const Node& v, Fault& f) { return json::read_string(v, c.fingerprint, f); }},
        {"spider_x", Presence::Optional, [&](const Node& v, Fault& f) { return read_optional_string(v, c.spider_x, f); }},
    };
    return json::read_record(n, "struct RealityConfig", fields, fault);
}

bool read_tun(const Node& n, TunConfig& c, Fault& fault) {
    const std::vector<Field> fields = {
        {"name", Presence::Defaulted, [&](const Node& v, Fault& f) { return json::read_string(v, c.name, f); }},
        {"address", Presence::Required, [&](const Node& v, Fault& f) { return json::read_string(v, c.address, f); }},
        {"netmask", Presence::Required, [&](const Node& v, Fault& f) { return json::read_string(v, c.netmask, f); }},
        {"gateway", Presence::Optional, [&](const Node& v, Fault& f) { return read_optional_string(v, c.gateway, f); }},
        {"mtu", Presence::Optional,
         [&](const Node& v, Fault& f) {
             return json::read_optional(
                 v, c.mtu, [](const Node& x, uint64_t& out, Fault& g) { return json::read_uint(x, "u64", out, g); }, f);
         }},
        {"dns", Presence::Defaulted, [&](const Node& v, Fault& f) { return read_string_list(v, c.dns, f); }},
    };
    return json::read_record(n, "struct TunConfig", fields, fault);
}

bool read_vpn_config(const Node& n, VpnConfig& c, Fault& fault) {
    const std::vector<Field> fields = {
        {"vless", Presence::Required, [&](const Node& v, Fault& f) { return read_vless(v, c.vless, f); }},
        {"reality", Presence::Optional,
         [&](const Node& v, Fault& f) { return json::read_optional(v, c.reality, read_reality, f); }},
        {"tun", Presence::Required, [&](const Node& v, Fault& f) { return read_tun(v, c.tun, f); }},
        {"routing_rules", Presence::Defaulted, [&](const Node& v, Fault& f) { return read_rules(v, c.routing_rules, f); }},
        {"log_level", Presence::Defaulted,
         [&](const Node& v, Fault& f) { return json::read_uint(v, "u8", c.log_level, f); }},
    };
    return json::read_record(n, "struct VpnConfig", fields, fault);
}

// --- writing ---------------------------------------------------------------------------------

Json rule_match_to_json(const RuleMatch& m);

Json match_list_to_json(const std::vector<RuleMatch>& rules) {
    Json list = Json::array();
    for (const RuleMatch& r : rules) list.push_back(rule_match_to_json(r));
    return list;
}

Json tagged(const char* name, Json payload) {
    Json o = Json::object();
    o[name] = std::move(payload);
    return o;
}

Json rule_match_to_json(const RuleMatch& m) {
    struct Writer {
        Json operator()(const RuleMatch::All&) const { return "All"; }
        Json operator()(const RuleMatch::IpAddress& v) const { return tagged("IpAddress", v.address.to_string()); }
        Json operator()(const RuleMatch::IpRange& v) const {
            Json o = Json::object();
            o["network"] = v.network.to_string();
            o["prefix_len"] = v.prefix_len;
            return tagged("IpRange", std::move(o));
        }
        Json operator()(const RuleMatch::Port& v) const { return tagged("Port", v.port); }
        Json operator()(const RuleMatch::PortRange& v) const {
            Json o = Json::object();
            o["start"] = v.start;
            o["end"] = v.end;
            return tagged("PortRange", std::move(o));
        }
        Json operator()(const RuleMatch::Protocol& v) const { return tagged("Protocol", ip_protocol_name(v.protocol)); }
        Json operator()(const RuleMatch::Domain& v) const { return tagged("Domain", v.domain); }
        Json operator()(const RuleMatch::And& v) const { return tagged("And", match_list_to_json(v.rules)); }
        Json operator()(const RuleMatch::Or& v) const { return tagged("Or", match_list_to_json(v.rules)); }
        Json operator()(const RuleMatch::Not& v) const { return tagged("Not", rule_match_to_json(*v.rule)); }
    };
    return std::visit(Writer{}, m.value);
}

Json config_to_json(const VpnConfig& c) {
    Json vless = Json::object();
    vless["address"] = c.vless.address;
    vless["port"] = c.vless.port;
    vless["uuid"] = uuid_to_string(c.vless.uuid);
    if (c.vless.flow) vless["flow"] = *c.vless.flow;
    vless["encryption"] = c.vless.encryption;

    Json root = Json::object();
    root["vless"] = std::move(vless);
    if (c.reality) {
        Json reality = Json::object();
        reality["public_key"] = c.reality->public_key;
        reality["short_id"] = c.reality->short_id;
        reality["server_name"] = c.reality->server_name;
        reality["fingerprint"] = c.reality->fingerprint;
        if (c.reality->spider_x) reality["spider_x"] = *c.reality->spider_x;
        root["reality"] = std::move(reality);
    }

    Json tun = Json::object();
    tun["name"] = c.tun.name;
    tun["address"] = c.tun.address;
    tun["netmask"] = c.tun.netmask;
    if (c.tun.gateway) tun["gateway"] = *c.tun.gateway;
    if (c.tun.mtu) tun["mtu"] = *c.tun.mtu;
    tun["dns"] = c.tun.dns;
    root["tun"] = std::move(tun);

    Json rules = Json::array();
    for (const RoutingRule& r : c.routing_rules) {
        Json rule = Json::object();
        rule["matcher"] = rule_match_to_json(r.matcher);
        rule["action"] = rule_action_name(r.action);
        rule["description"] = r.description;
        rule["priority"] = r.priority;
        rule["enabled"] = r.enabled;
        rules.push_back(std::move(rule));
    }
    root["routing_rules"] = std::move(rules);
    root["log_level"] = c.log_level;
    return root;
}

}  // namespace

Result<VpnConfig> vpn_config_from_json(std::string_view text) {
    Node root;
    Fault fault;
    VpnConfig config;
    if (!json::parse(text, root, fault) || !read_vpn_config(root, config, fault)) {
        return Error(fault.message + json::position_suffix(text, fault.offset));
    }
    return config;
}

VpnResult<std::string> vpn_config_to_json(const VpnConfig& config) {
    try {
        return config_to_json(config).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return VpnError(ErrorKind::JsonError, std::string("Failed to serialize VPN config: ") + e.what());
    }
}

}  // namespace zelk::engine

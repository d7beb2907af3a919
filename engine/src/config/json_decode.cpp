#include "engine/src/config/json_decode.h"

#include <charconv>
#include <cmath>

namespace zelk::engine::json {
namespace {

std::string format_real(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

bool unit_payload(const Node& n, Fault& fault) {
    if (n.type == Node::Type::Null) return true;
    return type_fault(n, "unit", fault);
}

}  // namespace

std::string describe(const Node& n) {
    switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Node::Type::Unsigned: return "integer `" + std::to_string(n.unsigned_) + "`";
    case Node::Type::Float: return "floating point `" + format_real(n.real) + "`";
    case Node::Type::String: return "string";
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
    }
    return "value";
}

bool type_fault(const Node& n, std::string_view expected, Fault& fault) {
    fault = Fault{"invalid type: " + describe(n) + ", expected " + std::string(expected),
                  n.is_container() ? n.begin : n.end};
    return false;
}

bool fault_after(const Node& n, std::string message, Fault& fault) {
    fault = Fault{std::move(message), n.end};
    return false;
}

bool read_string(const Node& n, std::string& out, Fault& fault) {
    if (n.type != Node::Type::String) return type_fault(n, "a string", fault);
    out = n.string;
    return true;
}

bool read_bool(const Node& n, bool& out, Fault& fault) {
    if (n.type != Node::Type::Bool) return type_fault(n, "a boolean", fault);
    out = n.boolean;
    return true;
}

bool read_unsigned(const Node& n, uint64_t max, std::string_view type_name, uint64_t& out, Fault& fault) {
    if (n.type == Node::Type::Integer || (n.type == Node::Type::Unsigned && n.unsigned_ > max)) {
        return fault_after(n, "invalid value: " + describe(n) + ", expected " + std::string(type_name), fault);
    }
    if (n.type != Node::Type::Unsigned) return type_fault(n, type_name, fault);
    out = n.unsigned_;
    return true;
}

bool read_record(const Node& n, std::string_view description, const std::vector<Field>& fields, Fault& fault) {
    const std::string with_count = std::string(description) + " with " + std::to_string(fields.size()) + " elements";
    if (n.type == Node::Type::Array) {
        const size_t given = n.items.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i < given) {
                if (!fields[i].read(n.items[i], fault)) return false;
            } else if (fields[i].presence != Field::Presence::Defaulted) {
                return fault_after(n, "invalid length " + std::to_string(given) + ", expected " + with_count, fault);
            }
        }
        if (given > fields.size()) {
            return fault_after(n, "invalid length " + std::to_string(given) + ", expected fewer elements in array", fault);
        }
        return true;
    }
    if (n.type != Node::Type::Object) return type_fault(n, description, fault);

    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : n.members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (m.key != fields[i].key) continue;
            if (seen[i]) {
                fault = Fault{"duplicate field " + backquoted(m.key), m.key_end};
                return false;
            }
            seen[i] = true;
            if (!fields[i].read(m.value, fault)) return false;
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Field::Presence::Required) {
            return fault_after(n, "missing field " + backquoted(fields[i].key), fault);
        }
    }
    return true;
}

bool read_variant(const Node& n, const std::vector<Variant>& variants, Fault& fault) {
    auto find = [&variants](const std::string& name) -> const Variant* {
        for (const Variant& v : variants) {
            if (name == v.name) return &v;
        }
        return nullptr;
    };
    auto unknown = [&variants, &fault](const std::string& name, size_t offset) {
        std::string expected;
        for (const Variant& v : variants) {
            if (!expected.empty()) expected += ", ";
            expected += backquoted(v.name);
        }
        fault = Fault{"unknown variant " + backquoted(name) + ", expected one of " + expected, offset};
        return false;
    };

    if (n.type == Node::Type::String) {
        const Variant* v = find(n.string);
        if (v == nullptr) return unknown(n.string, n.end);
        switch (v->shape) {
        case Variant::Shape::Unit: return v->read(nullptr, fault);
        case Variant::Shape::Newtype: return fault_after(n, "invalid type: unit variant, expected newtype variant", fault);
        case Variant::Shape::Struct: return fault_after(n, "invalid type: unit variant, expected struct variant", fault);
        }
    }
    if (n.type != Node::Type::Object) return type_fault(n, "variant identifier", fault);
    if (n.members.size() != 1) {
        return fault_after(n, "invalid length " + std::to_string(n.members.size()) + ", expected map with a single key",
                           fault);
    }
    const Member& m = n.members.front();
    const Variant* v = find(m.key);
    if (v == nullptr) return unknown(m.key, m.key_end);
    if (v->shape == Variant::Shape::Unit && !unit_payload(m.value, fault)) return false;
    return v->read(&m.value, fault);
}

}  // namespace zelk::engine::json

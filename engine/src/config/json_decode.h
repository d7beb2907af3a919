#pragma once
// Reading records out of a JSON tree with the configuration's rules: objects with members in any
// order or arrays of the member values in declaration order, unknown members skipped, repeated
// and missing members refused, integers only within their type's range, tagged variants as a
// name or a one-member object. Every reader returns false and fills a Fault on the first fault
// in document order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/config/json_tree.h"

namespace zelk::engine::json {

// What was found, for "invalid type" messages: integer `5`, floating point `1.5`, string,
// boolean `true`, null, map, sequence. A string's content is left out: it may be a secret.
std::string describe(const Node& n);

// "invalid type: <found>, expected <expected>", placed after a scalar or before a container.
bool type_fault(const Node& n, std::string_view expected, Fault& fault);
// A message placed just past the value.
bool fault_after(const Node& n, std::string message, Fault& fault);

bool read_string(const Node& n, std::string& out, Fault& fault);
bool read_bool(const Node& n, bool& out, Fault& fault);
// An unsigned integer no greater than max; type_name ("u16") names the type in messages.
bool read_unsigned(const Node& n, uint64_t max, std::string_view type_name, uint64_t& out, Fault& fault);

template <class T>
bool read_uint(const Node& n, std::string_view type_name, T& out, Fault& fault) {
    uint64_t v = 0;
    if (!read_unsigned(n, static_cast<uint64_t>(T(~T(0))), type_name, v, fault)) return false;
    out = static_cast<T>(v);
    return true;
}

// null reads as absent; anything else goes to read.
template <class T, class Read>
bool read_optional(const Node& n, std::optional<T>& out, Read read, Fault& fault) {
    if (n.type == Node::Type::Null) {
        out.reset();
        return true;
    }
    T value{};
    if (!read(n, value, fault)) return false;
    out = std::move(value);
    return true;
}

// One field of a record.
struct Field {
    enum class Presence {
        Required,   // object form: missing fails; array form: a short array fails
        Optional,   // object form: missing means absent; array form: a short array fails
        Defaulted,  // missing keeps the record's default in both forms
    };
    const char* key;
    Presence presence;
    std::function<bool(const Node&, Fault&)> read;
};

// A record in object or array form. description names it in messages ("struct VpnConfig",
// "struct variant RuleMatch::IpRange"); the array form's is description + " with N elements".
bool read_record(const Node& n, std::string_view description, const std::vector<Field>& fields, Fault& fault);

// One variant of a tagged value.
struct Variant {
    enum class Shape { Unit, Newtype, Struct };
    const char* name;
    Shape shape;
    // Reads the payload; gets nullptr for a unit variant written as a bare name.
    std::function<bool(const Node*, Fault&)> read;
};

// A tagged value: the variant's name as a string, or an object whose one member is named after
// the variant and holds its payload (null for a unit variant).
bool read_variant(const Node& n, const std::vector<Variant>& variants, Fault& fault);

}  // namespace zelk::engine::json

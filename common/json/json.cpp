#include "common/json/json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/base/strings.h"

namespace zelk::json {
namespace {

// Builds an ordered_json document from nlohmann's SAX events in time linear in the text (up to
// a sort of each object's member names), without recursion, and to at most kMaxDepth levels.
// A repeated member name moves to its last position and takes its last value, so a later
// case-insensitive lookup sees the members in the order the text gave them.
//
// ordered_json's own insert looks each name up by a linear scan, so one object of n members
// built through it costs n^2/2 comparisons: the members are gathered in a plain list instead,
// repeats are found by sorting the names once the object is closed (no hash a crafted set of
// names could flood), and the object is filled through its underlying vector.
class LinearBuilder : public nlohmann::json_sax<Json> {
public:
    explicit LinearBuilder(Json& root) : root_(root) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        stack_.back().members.push_back(Member{std::move(k), Json(), true});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Member {
        std::string key;
        Json value;
        bool live;
    };
    struct Frame {
        bool object = false;
        Json array;                   // an array's items
        std::vector<Member> members;  // an object's members, repeats included
    };

    bool open(bool object) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "json nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        Frame f;
        f.object = object;
        if (!object) f.array = Json::array();
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return put(f.object ? objectOf(f.members) : std::move(f.array));
    }

    static Json objectOf(std::vector<Member>& members) {
        size_t live = members.size();
        if (members.size() > 1) {
            std::vector<uint32_t> order(members.size());
            for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&members](uint32_t a, uint32_t b) { return members[a].key < members[b].key; });
            for (size_t i = 0; i + 1 < order.size(); ++i) {
                // Within a run of equal names the last in the text comes last: it alone stays.
                if (members[order[i]].key == members[order[i + 1]].key) {
                    members[order[i]].live = false;
                    --live;
                }
            }
        }
        Json obj(Json::value_t::object);
        auto& list = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
        list.reserve(live);
        for (Member& m : members) {
            if (m.live) list.emplace_back(std::move(m.key), std::move(m.value));
        }
        return obj;
    }

    bool put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (Frame& top = stack_.back(); top.object) {
            top.members.back().value = std::move(v);
        } else {
            top.array.get_ref<Json::array_t&>().push_back(std::move(v));
        }
        return true;
    }

    Json& root_;
    std::vector<Frame> stack_;
    std::string error_;
};

Result<Json> parseImpl(std::string_view text, bool strict) {
    const std::string clean = toValidUtf8(text);
    Json root;
    LinearBuilder builder(root);
    const bool ok = Json::sax_parse(clean, &builder, nlohmann::detail::input_format_t::json, strict);
    if (!ok) {
        return Error(builder.error().empty() ? "invalid json" : builder.error());
    }
    return root;
}

std::string escapeForHtml(std::string s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string dumpWith(const Json& value, int indent) {
    // Outside strings JSON text never holds these characters, so escaping the dumped text
    // escapes exactly the ones inside strings.
    return escapeForHtml(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Result<Json> parse(std::string_view text) { return parseImpl(text, true); }
Result<Json> parseFirstValue(std::string_view text) { return parseImpl(text, false); }

std::string dumpFile(const Json& value) { return dumpWith(value, 2); }
std::string dumpAnswer(const Json& value) { return dumpWith(value, -1) + "\n"; }
std::string dumpCompact(const Json& value) { return dumpWith(value, -1); }

const Json* findMember(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (equalFoldAscii(it.key(), key)) folded = &it.value();
    }
    return folded;
}

FieldReader::FieldReader(const Json& obj) {
    if (obj.is_object()) {
        obj_ = &obj;
    } else if (!obj.is_null()) {
        typeError_ = true;
    }
}

const Json* FieldReader::present(std::string_view key) {
    if (!obj_) return nullptr;
    const Json* v = findMember(*obj_, key);
    if (!v || v->is_null()) return nullptr;
    anyPresent_ = true;
    return v;
}

FieldReader& FieldReader::read(std::string_view key, std::string& out) {
    if (const Json* v = present(key)) {
        if (v->is_string()) {
            out = v->get<std::string>();
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, bool& out) {
    if (const Json* v = present(key)) {
        if (v->is_boolean()) {
            out = v->get<bool>();
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, int64_t& out) {
    if (const Json* v = present(key)) {
        if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX))) {
            out = v->get<int64_t>();
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, int& out) {
    int64_t wide = out;
    const bool before = typeError_;
    read(key, wide);
    if (typeError_ == before) {
        if (wide < INT32_MIN || wide > INT32_MAX) {
            typeError_ = true;
        } else {
            out = static_cast<int>(wide);
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, uint64_t& out) {
    if (const Json* v = present(key)) {
        if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
            out = v->get<uint64_t>();
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, Time& out) {
    if (const Json* v = present(key)) {
        std::optional<Time> t;
        if (v->is_string()) t = parseRFC3339(v->get<std::string>());
        if (t) {
            out = *t;
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> list;
    read(key, list);
    if (list) out = std::move(*list);
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (!obj_) return *this;
    const Json* v = findMember(*obj_, key);
    if (!v) return *this;
    if (v->is_null()) {
        // null sets a list to absent, as it does for every reference-like member.
        out.reset();
        return *this;
    }
    anyPresent_ = true;
    if (!v->is_array()) {
        typeError_ = true;
        return *this;
    }
    std::vector<std::string> items;
    for (const Json& item : *v) {
        if (!item.is_string()) {
            typeError_ = true;
            return *this;
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = present(key)) {
        if (v->is_boolean()) {
            out = v->get<bool>();
        } else {
            typeError_ = true;
        }
    }
    return *this;
}

const Json* FieldReader::object(std::string_view key) {
    const Json* v = present(key);
    if (v && !v->is_object()) {
        typeError_ = true;
        return nullptr;
    }
    return v;
}

Json timeValue(const Time& t) { return formatRFC3339Nano(t); }

Json stringList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    Json arr = Json::array();
    for (const auto& s : *list) arr.push_back(s);
    return arr;
}

}  // namespace zelk::json

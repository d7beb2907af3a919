#include "common/json/json.h"

#include <vector>

#include "common/base/strings.h"

namespace zelk::json {
namespace {

// Builds an ordered_json document like nlohmann's own DOM parser, except that a repeated
// member name moves to its last position and takes its last value, so a later
// case-insensitive lookup sees the members in the order the text gave them.
class LastWinsBuilder : public nlohmann::json_sax<Json> {
public:
    explicit LastWinsBuilder(Json& root) : root_(root) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        Json* obj = place(Json::object());
        stack_.push_back(obj);
        return true;
    }
    bool key(string_t& k) override {
        Json& obj = *stack_.back();
        obj.erase(k);
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Json* arr = place(Json::array());
        stack_.push_back(arr);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[pendingKey_];
        slot = std::move(v);
        return &slot;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string pendingKey_;
    std::string error_;
};

Result<Json> parseImpl(std::string_view text, bool strict) {
    const std::string clean = toValidUtf8(text);
    Json root;
    LastWinsBuilder builder(root);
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
        } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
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
        if (v->is_number_integer() &&
            (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX))) {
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

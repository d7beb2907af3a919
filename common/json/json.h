#pragma once
// The JSON rules every core file and answer follows, on nlohmann::ordered_json:
//  - written: members in the order they were added, "<", ">", "&" as \u003c \u003e \u0026,
//    U+2028/U+2029 escaped, ill-formed UTF-8 replaced by U+FFFD; files with a two-space indent
//    and no trailing newline, answers compact with one trailing newline;
//  - read: ill-formed UTF-8 replaced, the last of two equal member names wins, member names
//    matched without regard to case (an exact match wins), integers strict (443.7 and 1e3 are
//    not integers), null leaves a member as it was;
//  - every text from outside is read through parse() or parseFirstValue(): time linear in the
//    text (objects of any width included), no recursion, and containers nested at most
//    kMaxDepth deep, so the copies, comparisons and dumps of a value read (which recurse) stay
//    shallow. A deeper text fails like any malformed one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/result.h"
#include "common/base/time.h"

namespace zelk::json {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this fail to read.
inline constexpr size_t kMaxDepth = 64;

// The whole text must be one JSON value (white space around it allowed).
Result<Json> parse(std::string_view text);
// One JSON value from the start of the text; whatever follows it is ignored.
Result<Json> parseFirstValue(std::string_view text);

std::string dumpFile(const Json& value);
std::string dumpAnswer(const Json& value);
// Compact, no trailing newline (the form inside log lines and events).
std::string dumpCompact(const Json& value);

// The member of obj named key: an exact match wins, else the last member whose name matches
// without regard to ASCII case. nullptr when obj is not an object or has no such member.
const Json* findMember(const Json& obj, std::string_view key);

// Reads the members of one JSON object into a record's fields. A member that is missing or
// null leaves the field as it was; a member of the wrong type leaves it too and is remembered,
// so a request decoder can refuse the body while a file reader takes the rest.
class FieldReader {
public:
    explicit FieldReader(const Json& obj);

    // False when the value read from is not an object (a wrong type too, unless it is null).
    bool isObject() const { return obj_ != nullptr; }
    bool typeError() const { return typeError_; }
    // True when at least one read member was present and not null.
    bool anyPresent() const { return anyPresent_; }

    FieldReader& read(std::string_view key, std::string& out);
    FieldReader& read(std::string_view key, bool& out);
    FieldReader& read(std::string_view key, int64_t& out);
    FieldReader& read(std::string_view key, int& out);
    FieldReader& read(std::string_view key, uint64_t& out);
    FieldReader& read(std::string_view key, Time& out);
    FieldReader& read(std::string_view key, std::vector<std::string>& out);
    // Absent or null leaves nullopt; present (even empty) sets a value.
    FieldReader& read(std::string_view key, std::optional<std::vector<std::string>>& out);
    FieldReader& read(std::string_view key, std::optional<bool>& out);

    // The member as a nested object; nullptr when absent or null (a wrong type is remembered).
    const Json* object(std::string_view key);
    // Merges a nested reader's type errors into this one.
    void absorb(const FieldReader& nested) { typeError_ = typeError_ || nested.typeError_; }

private:
    const Json* present(std::string_view key);

    const Json* obj_ = nullptr;
    bool typeError_ = false;
    bool anyPresent_ = false;
};

// Builders for the written forms.
Json timeValue(const Time& t);
// An absent list is written as null, a present one as an array.
Json stringList(const std::optional<std::vector<std::string>>& list);

}  // namespace zelk::json

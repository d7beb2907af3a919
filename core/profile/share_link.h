#pragma once
// The share-link splitter. Links in the wild carry raw UTF-8 and blanks in the fragment and "|"
// in the query, which strict URL libraries refuse, so the link is cut into its parts here by
// the generic RFC 3986 layout and only the parts the reader uses are decoded.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::profile {

struct LinkParts {
    std::string scheme;    // lower case; empty when the link has none
    bool hasUser = false;  // an at sign came before the host
    std::string user;      // the user name, percent-decoded (the password part is dropped)
    std::string hostport;  // the authority after the user information, as written
    std::string rawQuery;
    std::string fragment;  // percent-decoded
};

Result<LinkParts> splitLink(std::string_view link);

// "%XX" decoding; with plusAsBlank a "+" becomes a blank (the query form). Nothing for a "%"
// that is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsBlank);

// key=value pairs joined by "&", each side query-decoded; the first value of a repeated key
// wins and a pair that cannot be decoded is skipped.
std::map<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace zelk::profile

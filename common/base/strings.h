#pragma once
// Text helpers shared by every deliverable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Removes leading and trailing white space: ASCII blanks and the Unicode White_Space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, char32_t cp);
// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view s);
// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

// A double-quoted literal with escapes for quotes, backslashes, control and non-printable
// characters and ill-formed bytes (the %q form used in messages).
std::string quote(std::string_view s);

// Decimal integer with optional sign, no blanks, no other characters; false on overflow.
bool parseInt64(std::string_view s, int64_t& out);

}  // namespace zelk

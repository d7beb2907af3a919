#pragma once
// PowerShell's wildcard patterns (WildcardPattern): * any run, ? one character, [abc] and
// [a-z] sets, ` escapes the next character; compared without regard to ASCII case.

#include <string_view>

namespace zelk::winsim {

bool wildcardMatch(std::string_view pattern, std::string_view text);
// True when the pattern holds an unescaped * ? or [.
bool hasWildcards(std::string_view pattern);

}  // namespace zelk::winsim

#pragma once
// Describes the first fault of text that is not well-formed UTF-8, naming the byte offset where
// it begins: "invalid utf-8 sequence of 1 bytes from index 3", or for a sequence cut short by
// the end of the text "incomplete utf-8 byte sequence from index 7".

#include <optional>
#include <string>
#include <string_view>

namespace zelk::engine {

// Nothing when the text is well-formed.
std::optional<std::string> utf8_error(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace zelk::engine

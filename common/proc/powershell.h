#pragma once
// Putting values into PowerShell script text. PowerShell treats ' and the four typographic
// single quotes U+2018..U+201B alike as delimiters of a single-quoted string, and reads two of
// them in a row as one literal quote; a value that holds any of them unescaped ends the string
// early and turns the rest into script. Values with control characters are refused outright.

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::proc {

// The value with each of the five single-quote characters doubled, ready to stand between two
// single quotes. Fails for C0/C1 control characters, DEL and ill-formed UTF-8.
Result<std::string> psEscapeSingleQuoted(std::string_view value);

// The value as a complete single-quoted PowerShell string: '...'.
Result<std::string> psQuote(std::string_view value);

// A literal for a -like pattern: the wildcard characters * ? [ ] and the escape character `
// are each escaped with a backtick, so the value only ever matches itself.
std::string psLikeLiteral(std::string_view value);

// A PowerShell array of single-quoted strings: values trimmed, empty ones dropped, "@()" when
// none is left; for example @('1.1.1.1','8.8.8.8').
Result<std::string> formatPSArray(const std::vector<std::string>& values);

}  // namespace zelk::proc

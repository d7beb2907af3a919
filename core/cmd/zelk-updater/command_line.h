#pragma once
// Windows command lines: programs split their one command-line string into arguments by the
// rules of CommandLineToArgvW, so every argument is encoded to survive that split intact.

#include <string>
#include <string_view>
#include <vector>

namespace zelk::updater {

// An argument that is empty or holds a blank, a tab or a double quote is enclosed in double
// quotes; a quote inside gets a backslash, and the backslashes in front of a quote or of the
// closing quote are doubled. Any other argument stays as it is.
std::string windowsArg(std::string_view arg);

// The encoded arguments joined by single blanks.
std::string windowsCommandLine(const std::vector<std::string>& args);

// The arguments for the elevated copy: the run's own, without any "--elevated", then
// "--elevated" at the end.
std::vector<std::string> elevatedArgs(const std::vector<std::string>& args);

}  // namespace zelk::updater

#pragma once
// Windows command lines. A Windows program receives one command-line string, not an argument
// list; the C runtime and CommandLineToArgvW split it again by fixed rules. These helpers build
// that string from an argument list and split it back, so a round trip can be tested on Linux.

#include <string>
#include <string_view>
#include <vector>

namespace zelk::proc {

// One argument quoted by the usual rules: left alone when it is non-empty and holds no blank,
// tab, line break or double quote; otherwise enclosed in double quotes, with every double quote
// escaped by a backslash and the backslashes before a quote (or the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);

// True for an argument netsh must see exactly as written: key="value" (letters before the "=",
// no further double quote, no backslash before the closing quote). netsh re-reads its raw
// command line itself and understands name="Ethernet 2", not "name=\"Ethernet 2\"".
bool isNetshLiteral(std::string_view arg);

// True when program names netsh ("netsh", "netsh.exe" or a path ending in one of them).
bool isNetshProgram(std::string_view program);

// The argument part of a command line (no program name): arguments joined by single blanks,
// each quoted by quoteWindowsArg, except netsh literals when netshLiterals is set.
std::string buildWindowsArgs(const std::vector<std::string>& args, bool netshLiterals);

// A whole command line: the program (in double quotes when it holds a blank), then the
// arguments; netsh literals apply when the program is netsh.
std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line as CommandLineToArgvW and the C runtime do: the first item is the
// program name (double quotes delimit it, backslashes are literal); then items are separated by
// blanks and tabs, double quotes group, "" inside quotes is one literal quote, 2n backslashes
// before a quote give n backslashes and a delimiter, 2n+1 give n backslashes and a literal quote.
std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine);

// The same rules for a line that holds only arguments (no program name in front).
std::vector<std::string> splitWindowsArgs(std::string_view args);

}  // namespace zelk::proc

#pragma once
// The texts route.exe and netsh print, in the display language of the host: a German or Russian
// Windows answers with the same exit codes but other words, so nothing that reads these tools may
// take a decision from their English text.

#include <string>
#include <string_view>

#include "winsim/model.h"

namespace zelk::winsim {

// The text in the host's language, looked up by its English form; each "{}" in it takes the next
// value. An English text the table does not hold is printed as it is.
std::string say(const HostState& s, std::string_view english, std::initializer_list<std::string_view> values = {});

// True for a language the simulator has the texts of ("en-US", "de-DE", "ru-RU").
bool isSimulatedLanguage(std::string_view language);

}  // namespace zelk::winsim

// _wputenv_s(name, L"") removes a variable from the C runtime's environment, where qgetenv and
// OpenSSL's getenv look; SetEnvironmentVariableW(name, nullptr) from the process's block.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/guard/steering_variables.h"

namespace zelk::guard {

void dropSteeringVariables() {
    for (const std::string_view name : kSteeringVariables) {
        const std::wstring wide(name.begin(), name.end());
        (void)_wputenv_s(wide.c_str(), L"");
        (void)SetEnvironmentVariableW(wide.c_str(), nullptr);
    }
}

}  // namespace zelk::guard

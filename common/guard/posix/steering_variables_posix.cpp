#include <cstdlib>
#include <string>

#include "common/guard/steering_variables.h"

namespace zelk::guard {

void dropSteeringVariables() {
    for (const std::string_view name : kSteeringVariables) ::unsetenv(std::string(name).c_str());
}

}  // namespace zelk::guard

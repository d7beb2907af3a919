#pragma once
// The error the app's models raise when a record from the core has a member of the wrong kind.

#include <stdexcept>
#include <string>

namespace zelk::app {

class DataError : public std::runtime_error {
public:
    explicit DataError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zelk::app

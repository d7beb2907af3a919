#pragma once
// The configuration's manager: one instance, made at first use by the main screen and the
// configuration screen. It holds nothing and does nothing yet.

namespace zelk::app {

class ConfigManager {
public:
    static ConfigManager& instance();

private:
    ConfigManager() = default;
};

}  // namespace zelk::app

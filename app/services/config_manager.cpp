#include "app/services/config_manager.h"

namespace zelk::app {

ConfigManager& ConfigManager::instance() {
    static ConfigManager manager;
    return manager;
}

}  // namespace zelk::app

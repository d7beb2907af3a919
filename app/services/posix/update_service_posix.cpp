// The stand-in's folders always keep their owner and mode.

#include "app/services/update_service_copy.h"

namespace zelk::app {

bool keepsAccessLists(const std::filesystem::path&) { return true; }

}  // namespace zelk::app

#include "engine/src/ffi/runtime.h"

#include "engine/src/platform/platform.h"
#include "engine/src/support/console.h"

namespace zelk::engine {

TaskRuntime* shared_runtime() {
    static TaskRuntime* const runtime = []() -> TaskRuntime* {
        auto built = TaskRuntime::build();
        if (!built) {
            const std::string text = "Failed to create the task runtime: " + built.error().message();
            print_err("FATAL: " + text);
            platform::show_error_box("ZelkVPN Fatal Error", text);
            return nullptr;
        }
        print_err("ZelkVPN: Task runtime created successfully");
        // Never destroyed: the packet tasks may run until the process ends.
        return built->release();
    }();
    return runtime;
}

}  // namespace zelk::engine

#include "engine/src/lib/task_runtime.h"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace zelk::engine {

Result<std::unique_ptr<TaskRuntime>> TaskRuntime::build() {
#ifdef ZELK_TEST_BUILD
    // Lets the tests see how the library behaves without a runtime; never in a product build.
    if (std::getenv("ZELK_ENGINE_TEST_NO_RUNTIME") != nullptr) {
        return Error("failed to start the worker threads: refused for a test");
    }
#endif
    try {
        const unsigned cores = std::thread::hardware_concurrency();
        return std::make_unique<TaskRuntime>(cores == 0 ? 1 : cores);
    } catch (const std::system_error& e) {
        return Error(std::string("failed to start the worker threads: ") + e.what());
    }
}

TaskRuntime::~TaskRuntime() {
    pool_.stop();
    pool_.join();
}

}  // namespace zelk::engine

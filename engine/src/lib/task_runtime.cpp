#include "engine/src/lib/task_runtime.h"

#include <cstdlib>
#include <system_error>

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

TaskRuntime::TaskRuntime(unsigned threads) {
    try {
        for (unsigned i = 0; i < threads; ++i) {
            auto worker = std::make_unique<Worker>();
            worker->work.emplace(worker->context.get_executor());
            Worker* w = worker.get();
            workers_.push_back(std::move(worker));
            w->thread = std::thread([w] {
                // A handler that throws is a fault of its task, not of the worker: the others
                // on this worker keep running.
                for (;;) {
                    try {
                        w->context.run();
                        return;
                    } catch (...) {
                    }
                }
            });
        }
    } catch (...) {
        stop();
        throw;
    }
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::stop() {
    for (auto& w : workers_) {
        w->work.reset();
        w->context.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
}

boost::asio::any_io_executor TaskRuntime::executor() {
    const size_t k = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[k]->context.get_executor();
}

}  // namespace zelk::engine

// The exports that act on the engine object, and the small ones.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "engine/src/ffi/c_text.h"
#include "engine/src/ffi/runtime.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/lib/crash.h"
#include "engine/src/lib/engine.h"
#include "engine/src/support/console.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

constexpr int32_t kNoRuntime = 7;
constexpr size_t kMaxLogLines = 1000;

// ENGINE: no engine or one. Its lock is taken by the calling host thread before the body runs
// on the runtime, so an export waiting for it never occupies a worker thread. init, start,
// stop and cleanup hold it exclusively for their whole run; the queries share it.
struct EngineSlot {
    std::shared_mutex lock;
    std::unique_ptr<VpnEngine> engine;
};

EngineSlot& engine_slot() {
    static EngineSlot slot;
    return slot;
}

// The failure line of init, start, stop and cleanup, and the failure's code.
int32_t report(const char* prefix, VpnResult<void>&& outcome) {
    if (outcome.ok()) return 0;
    VpnError error = std::move(outcome).error();
    print_err(prefix + error.message());
    return error_to_ffi_code(std::move(error));
}

asio::awaitable<VpnResult<void>> init_body(VpnConfig config) {
    EngineSlot& slot = engine_slot();
    if (slot.engine) co_return VpnError(ErrorKind::AlreadyInitialized);
    auto engine = VpnEngine::create(std::move(config));
    if (!engine) co_return std::move(engine).error();
    slot.engine = std::move(*engine);
    co_return VpnResult<void>{};
}

asio::awaitable<VpnResult<void>> start_body() {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) co_return VpnError(ErrorKind::NotInitialized);
    co_return co_await slot.engine->start();
}

asio::awaitable<VpnResult<void>> stop_body() {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) co_return VpnError(ErrorKind::NotInitialized);
    co_return co_await slot.engine->stop();
}

asio::awaitable<VpnResult<void>> cleanup_body() {
    std::unique_ptr<VpnEngine> engine = std::move(engine_slot().engine);
    if (!engine) co_return VpnResult<void>{};
    VpnResult<void> outcome;
    const bool running = co_await engine->is_running();
    if (running) outcome = co_await engine->stop();
    engine.reset();  // released also when the stop failed
    co_return outcome;
}

asio::awaitable<int32_t> is_running_body() {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) co_return -1;
    const bool running = co_await slot.engine->is_running();
    co_return running ? 1 : 0;
}

asio::awaitable<std::optional<std::string>> stats_body() {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) co_return std::nullopt;
    const EngineStats stats = co_await slot.engine->stats();
    co_return stats.to_json();
}

asio::awaitable<std::optional<std::string>> logs_body(size_t count) {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) co_return std::nullopt;
    nlohmann::json lines = slot.engine->logger()->get_logs(count);
    co_return lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs an exclusive body of init, start, stop or cleanup.
int32_t run_exclusive(TaskRuntime& runtime, asio::awaitable<VpnResult<void>> body, const char* prefix) {
    std::unique_lock lock(engine_slot().lock);
    return report(prefix, runtime.block_on(std::move(body)));
}

char* text_or_null(const std::optional<std::string>& text) { return text ? new_c_string(*text) : nullptr; }

}  // namespace
}  // namespace zelk::engine

using namespace zelk::engine;

extern "C" {

int32_t zelk_vpn_init(const char* config_json) {
    return guard_export([&]() -> int32_t {
        install_panic_hook();
        print_err("ZelkVPN: Safe initialization complete");
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return kNoRuntime;
        auto text = c_str_to_string(config_json);
        if (!text) return error_to_ffi_code(std::move(text).error());
        auto config = vpn_config_from_json(*text);
        if (!config) {
            print_err("Failed to parse config JSON: " + config.error().message());
            return 1;
        }
        return run_exclusive(*runtime, init_body(std::move(*config)), "Failed to initialize engine: ");
    });
}

int32_t zelk_vpn_start(void) {
    return guard_export([]() -> int32_t {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return kNoRuntime;
        return run_exclusive(*runtime, start_body(), "Failed to start engine: ");
    });
}

int32_t zelk_vpn_stop(void) {
    return guard_export([]() -> int32_t {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return kNoRuntime;
        return run_exclusive(*runtime, stop_body(), "Failed to stop engine: ");
    });
}

int32_t zelk_vpn_cleanup(void) {
    return guard_export([]() -> int32_t {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return kNoRuntime;
        return run_exclusive(*runtime, cleanup_body(), "Failed to cleanup engine: ");
    });
}

int32_t zelk_vpn_is_running(void) {
    return guard_export([]() -> int32_t {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return -1;
        std::shared_lock lock(engine_slot().lock);
        return runtime->block_on(is_running_body());
    });
}

char* zelk_vpn_get_stats(void) {
    return guard_export([]() -> char* {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return nullptr;
        std::shared_lock lock(engine_slot().lock);
        return text_or_null(runtime->block_on(stats_body()));
    });
}

char* zelk_vpn_get_logs(size_t max_lines) {
    return guard_export([max_lines]() -> char* {
        TaskRuntime* runtime = shared_runtime();
        if (runtime == nullptr) return nullptr;
        const size_t count = max_lines < kMaxLogLines ? max_lines : kMaxLogLines;
        std::shared_lock lock(engine_slot().lock);
        return text_or_null(runtime->block_on(logs_body(count)));
    });
}

char* zelk_get_version(void) {
    return guard_export([]() -> char* { return new_c_string("0.1.0"); });
}

void zelk_free_string(char* text) {
    guard_export([text] { std::free(text); });
}

int32_t zelk_safe_init(void) {
    return guard_export([]() -> int32_t {
        install_panic_hook();
        print_err("ZelkVPN: Safe initialization complete");
        return 0;
    });
}

// The engine's log keeps its level; the call only checks the argument.
int32_t zelk_set_log_level(uint8_t level) { return level <= 4 ? 0 : 6; }

int32_t zelk_test_load(void) { return 42; }

}  // extern "C"

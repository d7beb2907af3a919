// The Wintun exports: adapter and session set-up and single packets, driven from outside the
// engine. Each call that runs an operation builds a task runtime of its own and shuts it down
// before it returns.

#include <memory>
#include <optional>
#include <vector>

#include "engine/src/ffi/c_text.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/lib/crash.h"
#include "engine/src/lib/task_runtime.h"
#include "engine/src/platform/platform.h"
#include "engine/src/platform/wintun_glue.h"
#include "engine/src/support/console.h"

using namespace zelk::engine;

namespace {

constexpr int32_t kBadParameter = 6;
constexpr int32_t kWintunFailed = 7;
constexpr int32_t kNotElevated = 8;

const char* const kAdminRequired =
    "Administrator privileges required to create Wintun adapter. Please run as Administrator.";

boost::asio::awaitable<std::optional<std::vector<uint8_t>>> receive_one() {
    auto packet = co_await wintun_receive_packet();
    if (!packet) co_return std::nullopt;
    co_return std::move(*packet);
}

// The adapter and session stay stored in WINTUN_SESSION; the call only reports the outcome.
boost::asio::awaitable<VpnResult<void>> init_adapter(std::string name) {
    auto created = co_await create_wintun_adapter(std::move(name));
    if (!created) co_return std::move(created).error();
    co_return VpnResult<void>{};
}

}  // namespace

extern "C" {

char* zelk_vpn_get_last_wintun_error(void) {
    return guard_export([]() -> char* {
        auto text = last_wintun_error();
        return text ? new_c_string(*text) : nullptr;
    });
}

int32_t zelk_windows_init_wintun(const char* adapter_name) {
    return guard_export([adapter_name]() -> int32_t {
        print_out("[FFI] zelk_windows_init_wintun called");
        if (!platform::is_elevated()) {
            print_err("[FFI] ERROR: Not running as Administrator!");
            set_last_wintun_error(kAdminRequired);
            return kNotElevated;
        }
        print_out("[FFI] Running with Administrator privileges \u2713");

        auto name = c_str_to_string(adapter_name);
        if (!name) {
            const std::string message = name.error().message();
            print_err("[FFI] Invalid adapter name parameter: " + message);
            set_last_wintun_error("Invalid adapter name: " + message);
            return error_to_ffi_code(std::move(name).error());
        }
        print_out("[FFI] Adapter name: " + *name);

        auto runtime = TaskRuntime::build();
        if (!runtime) {
            print_err("[FFI] Failed to create runtime: " + runtime.error().message());
            set_last_wintun_error("Failed to create runtime: " + runtime.error().message());
            return kWintunFailed;
        }
        print_out("[FFI] Initializing Wintun adapter '" + *name + "'...");
        auto created = (*runtime)->block_on(init_adapter(*name));
        if (created) {
            print_out("[FFI] Wintun initialized successfully \u2713");
            clear_last_wintun_error();
            return 0;
        }
        const std::string message = created.error().message();
        print_err("[FFI] Failed to initialize Wintun: " + message);
        set_last_wintun_error("Wintun initialization failed: " + message);
        return error_to_ffi_code(std::move(created).error());
    });
}

// The session is started by zelk_windows_init_wintun; this call starts nothing.
int32_t zelk_windows_start_session(void) {
    return guard_export([]() -> int32_t {
        print_out("[FFI] zelk_windows_start_session called");
        return 0;
    });
}

int32_t zelk_windows_stop_session(void) {
    return guard_export([]() -> int32_t {
        print_out("[FFI] zelk_windows_stop_session called");
        auto runtime = TaskRuntime::build();
        if (!runtime) {
            print_err("[FFI] Failed to create runtime: " + runtime.error().message());
            return kWintunFailed;
        }
        (*runtime)->block_on(wintun_stop_session());
        print_out("[FFI] Wintun session stopped \u2713");
        return 0;
    });
}

int32_t zelk_windows_send_packet(const uint8_t* data, size_t len) {
    return guard_export([data, len]() -> int32_t {
        if (data == nullptr || len == 0) return kBadParameter;
        auto runtime = TaskRuntime::build();
        if (!runtime) return kWintunFailed;
        auto sent = (*runtime)->block_on(wintun_send_packet(std::span<const uint8_t>(data, len)));
        return sent ? 0 : kWintunFailed;
    });
}

int32_t zelk_windows_receive_packet(uint8_t** out_data, size_t* out_len) {
    return guard_export([out_data, out_len]() -> int32_t {
        if (out_data == nullptr || out_len == nullptr) return kBadParameter;
        auto runtime = TaskRuntime::build();
        if (!runtime) return kWintunFailed;
        auto packet = (*runtime)->block_on(receive_one());
        if (!packet) return kWintunFailed;
        *out_data = new_c_buffer(*packet);
        *out_len = packet->size();
        return 0;
    });
}

}  // extern "C"

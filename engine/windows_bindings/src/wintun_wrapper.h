#pragma once
// The engine's binding over wintun.dll: the library is loaded once per process by its full
// path beside the executable and its eleven entry points resolved into one shared table;
// adapters and sessions are owned objects that give their Wintun handle back when dropped.
// Nothing else in the engine calls Wintun.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/windows_bindings/src/library_loader.h"
#include "engine/windows_bindings/src/wintun_abi.h"

namespace zelk::engine::wintun {

class WintunError {
public:
    enum class Kind {
        LibraryNotLoaded,
        LibraryLoadFailed,    // text
        FunctionNotFound,     // text: the entry point's name
        CreateAdapterFailed,  // code
        OpenAdapterFailed,    // code
        StartSessionFailed,   // code
        InvalidParameter,     // text
        IoError,              // text
        NotInitialized,
    };

    explicit WintunError(Kind kind) : kind_(kind) {}
    WintunError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    WintunError(Kind kind, uint32_t code) : kind_(kind), code_(code) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    uint32_t code() const { return code_; }

    // "WintunOpenAdapter failed with error: 2"
    std::string display() const;
    // OpenAdapterFailed(2), IoError("No packet available"), NotInitialized
    std::string debug() const;

private:
    Kind kind_;
    std::string text_;
    uint32_t code_ = 0;
};

template <class T>
using WintunResult = std::variant<T, WintunError>;
using WintunStatus = std::optional<WintunError>;  // nothing: success

// The eleven entry points, in the order they are resolved.
struct WintunApi {
    CreateAdapterFn create_adapter;
    OpenAdapterFn open_adapter;
    CloseAdapterFn close_adapter;
    GetAdapterLuidFn get_adapter_luid;
    StartSessionFn start_session;
    EndSessionFn end_session;
    GetReadWaitEventFn get_read_wait_event;
    ReceivePacketFn receive_packet;
    ReleaseReceivePacketFn release_receive_packet;
    AllocateSendPacketFn allocate_send_packet;
    SendPacketFn send_packet;
};

// Their exact names, in the same order.
inline constexpr const char* kEntryPointNames[] = {
    "WintunCreateAdapter",        "WintunOpenAdapter",        "WintunCloseAdapter",     "WintunGetAdapterLUID",
    "WintunStartSession",         "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket",
};

struct LoadedWintun {
    std::shared_ptr<const WintunApi> api;
    ModuleHandle module = nullptr;
};

// Loads the library at path and resolves the entry points; the library is unloaded again when
// one is missing. The step of initialize_wintun that touches no process-wide state.
WintunResult<LoadedWintun> load_wintun(const std::filesystem::path& path);

// Loads wintun.dll from the executable's folder (never through the system's search) once per
// process; later calls print "Wintun already initialized" and succeed.
WintunStatus initialize_wintun();

// The table in the process-wide slot, or NotInitialized.
WintunResult<std::shared_ptr<const WintunApi>> wintun_api();

class WintunSession;

// Adapter names are 1 to 128 bytes of UTF-8.
inline constexpr size_t kMaxAdapterNameBytes = 128;
// Ring capacities are clamped into this range.
inline constexpr uint32_t kMinRingCapacity = 0x20000;
inline constexpr uint32_t kMaxRingCapacity = 0x4000000;

class WintunAdapter {
public:
    static WintunResult<std::shared_ptr<WintunAdapter>> create(const std::string& name, const std::string& tunnel_type,
                                                               std::optional<Guid> requested);
    static WintunResult<std::shared_ptr<WintunAdapter>> open(const std::string& name);
    // WintunCloseAdapter.
    ~WintunAdapter();
    WintunAdapter(const WintunAdapter&) = delete;
    WintunAdapter& operator=(const WintunAdapter&) = delete;

    const std::string& name() const { return name_; }
    uint64_t luid() const;
    WintunResult<std::shared_ptr<WintunSession>> start_session(uint32_t capacity) const;

    WintunAdapter(std::string name, std::shared_ptr<const WintunApi> api, AdapterHandle handle)
        : name_(std::move(name)), api_(std::move(api)), handle_(handle) {}

private:
    std::string name_;
    std::shared_ptr<const WintunApi> api_;
    AdapterHandle handle_;
};

class WintunSession {
public:
    // WintunEndSession.
    ~WintunSession();
    WintunSession(const WintunSession&) = delete;
    WintunSession& operator=(const WintunSession&) = delete;

    // 1 to 65535 bytes, copied into the send ring.
    WintunStatus send_packet(std::span<const uint8_t> packet) const;
    // One packet, copied out of the ring; IoError "No packet available" at once when the ring
    // is empty. Any other failure means the session is over (the adapter went away or the
    // ring is broken): IoError "WintunReceivePacket failed with error: <code>".
    WintunResult<std::vector<uint8_t>> receive_packet() const;
    // The same, appending the packet to out (a batch's buffer): its length.
    WintunResult<size_t> receive_packet_into(std::vector<uint8_t>& out) const;
    // Signalled while packets wait in the receive ring. Owned by Wintun: never closed here.
    EventHandle read_wait_event() const { return event_; }

    WintunSession(std::shared_ptr<const WintunApi> api, SessionHandle session, EventHandle event)
        : api_(std::move(api)), session_(session), event_(event) {}

private:
    std::shared_ptr<const WintunApi> api_;
    SessionHandle session_;
    EventHandle event_;
};

// UTF-8 to UTF-16 with a terminating zero unit; invalid bytes become U+FFFD.
std::u16string to_wide(std::string_view utf8);

}  // namespace zelk::engine::wintun

/*
 * Loads wintun.dll, turns its exported entry points into one table of function pointers and keeps
 * that table in a process-wide slot guarded by a mutex. initialize_wintun must succeed before
 * anything else: wintun_api hands out shared copies of the table, and adapters and sessions keep
 * their copy until they are destroyed. Adapters are made through that table with names converted
 * from UTF-8 to UTF-16. Sessions are started from an adapter and move packets by copying them into
 * and out of Wintun's rings. Failures come back as WintunError values, which display and debug
 * format for people and for logs.
 */
#include "engine/windows_bindings/src/wintun_wrapper.h"

#include <cstring>
#include <mutex>

#include "engine/src/support/console.h"

namespace zelk::engine::wintun {
namespace {

using Kind = WintunError::Kind;

// The enumerator's own name, used by debug(); "?" only for a value outside the enumerators.
const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::LibraryNotLoaded: return "LibraryNotLoaded";
    case Kind::LibraryLoadFailed: return "LibraryLoadFailed";
    case Kind::FunctionNotFound: return "FunctionNotFound";
    case Kind::CreateAdapterFailed: return "CreateAdapterFailed";
    case Kind::OpenAdapterFailed: return "OpenAdapterFailed";
    case Kind::StartSessionFailed: return "StartSessionFailed";
    case Kind::InvalidParameter: return "InvalidParameter";
    case Kind::IoError: return "IoError";
    case Kind::NotInitialized: return "NotInitialized";
    }
    return "?";
}

// The three kinds built from a Win32 code rather than a text, so debug() prints their number.
bool has_code(Kind kind) {
    return kind == Kind::CreateAdapterFailed || kind == Kind::OpenAdapterFailed || kind == Kind::StartSessionFailed;
}

// A text in double quotes with quote, backslash and control characters escaped.
std::string debug_quoted(std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u{";
            if (u >= 0x10) out += kHex[u >> 4];
            out += kHex[u & 0xf];
            out += '}';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The loader's text for a failed load.
std::string loader_text(uint32_t error) {
    // An error of 0 means the failed call left no code to report.
    return error != 0 ? "LoadLibraryExW failed" : "LoadLibraryExW failed, but system did not report the error";
}

// Some("C:\\Program Files\\ZelkVPN\\wintun.dll") or None.
std::string optional_path(const std::optional<std::filesystem::path>& path) {
    // Backslashes are doubled, so the path C:\a prints as Some("C:\\a").
    if (!path) return "None";
    std::string out = "Some(\"";
    for (char c : path->string()) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// The lock guards both fields. api is set at most once, and module keeps the library handle beside
// it.
struct LibrarySlot {
    std::mutex lock;
    std::shared_ptr<const WintunApi> api;
    ModuleHandle module = nullptr;
};

// A function-local static is constructed on first use, and C++ makes that first construction
// thread-safe.
LibrarySlot& library_slot() {
    static LibrarySlot slot;
    return slot;
}

// The limit counts bytes, not characters: 128 bytes pass, 129 fail, and so does an empty name.
// Returns nothing when the name is valid.
WintunStatus check_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxAdapterNameBytes)
        return WintunError(Kind::InvalidParameter, "Invalid adapter name");
    return std::nullopt;
}

}  // namespace

std::string WintunError::display() const {
    switch (kind_) {
    case Kind::LibraryNotLoaded: return "Wintun library not loaded";
    case Kind::LibraryLoadFailed: return "Failed to load wintun.dll: " + text_;
    case Kind::FunctionNotFound: return "Function not found: " + text_;
    case Kind::CreateAdapterFailed: return "WintunCreateAdapter failed with error: " + std::to_string(code_);
    case Kind::OpenAdapterFailed: return "WintunOpenAdapter failed with error: " + std::to_string(code_);
    case Kind::StartSessionFailed: return "WintunStartSession failed with error: " + std::to_string(code_);
    case Kind::InvalidParameter: return "Invalid parameter: " + text_;
    case Kind::IoError: return "I/O error: " + text_;
    case Kind::NotInitialized: return "Wintun not initialized";
    }
    return "?";
}

// LibraryNotLoaded and NotInitialized carry no payload, so they print as their bare name. The
// others print as, for example, OpenAdapterFailed(2).
std::string WintunError::debug() const {
    const std::string name = kind_name(kind_);
    if (kind_ == Kind::LibraryNotLoaded || kind_ == Kind::NotInitialized) return name;
    if (has_code(kind_)) return name + "(" + std::to_string(code_) + ")";
    return name + "(" + debug_quoted(text_) + ")";
}

// Decodes one code point per step. An invalid lead byte or a short sequence keeps len at 1, so
// exactly one byte becomes one U+FFFD and decoding resumes at the next byte.
std::u16string to_wide(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size() + 1);
    size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        auto cont = [&](size_t k) {
            return i + k < utf8.size() && (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        };
        auto bits = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(utf8[i + k]) & 0x3F); };
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
            cp = ((b & 0x1Fu) << 6) | bits(1);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
            cp = ((b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
            len = 3;
            // Overlong forms and surrogates are rejected, but len stays 3, so the whole sequence
            // becomes a single U+FFFD.
            if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
            cp = ((b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        // Code points above the BMP become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600,
        // 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    // The zero unit is stored as a real element (the reserve counted it), so size() includes it.
    out += u'\0';
    return out;
}

WintunResult<LoadedWintun> load_wintun(const std::filesystem::path& path) {
    const LoadedLibrary loaded = load_library(path);
    if (loaded.module == nullptr) {
        const std::string text = loader_text(loaded.error);
        print_err("Failed to load from " + path.string() + ": " + text);
        return WintunError(Kind::LibraryLoadFailed, "Failed to load wintun.dll (Win32 error " +
                                                        std::to_string(loaded.error) +
                                                        "). Make sure wintun.dll is in the same directory as the "
                                                        "executable. Details: " +
                                                        text);
    }
    print_out("wintun.dll loaded successfully");
    // Sized by the name list, so the names and WintunApi's members must stay the same count and
    // the same order.
    void* entry[std::size(kEntryPointNames)] = {};
    for (size_t k = 0; k < std::size(kEntryPointNames); ++k) {
        entry[k] = find_entry_point(loaded.module, kEntryPointNames[k]);
        // The first missing name unloads the library and is reported, so no partial table is ever
        // built.
        if (entry[k] == nullptr) {
            free_library(loaded.module);
            return WintunError(Kind::FunctionNotFound, kEntryPointNames[k]);
        }
    }
    auto api = std::make_shared<WintunApi>();
    // The table's members are the entry points in resolution order, each a plain function
    // pointer: copied one by one from the object pointers the loader gives.
    static_assert(sizeof(WintunApi) == sizeof entry);
    // Valid only because every member is a function pointer the size of void*, which the
    // static_assert checks by total size.
    std::memcpy(static_cast<void*>(api.get()), entry, sizeof entry);
    return LoadedWintun{std::move(api), loaded.module};
}

WintunStatus initialize_wintun() {
    LibrarySlot& slot = library_slot();
    // The lock is held across the whole load, so two concurrent first callers cannot both load the
    // library.
    std::lock_guard lock(slot.lock);
    if (slot.api) {
        print_out("Wintun already initialized");
        return std::nullopt;
    }
    print_out("Initializing Wintun library...");
    std::optional<std::filesystem::path> candidate;
    // Needs a parent folder; the DLL is looked for only beside the executable.
    if (auto exe = executable_path(); exe && exe->has_parent_path()) {
        candidate = exe->parent_path() / "wintun.dll";
        print_out("Computed DLL path: " + candidate->string());
    } else {
        print_err("GetModuleFileNameW failed or path too long");
    }
    print_out("Attempting to load wintun.dll from: " + optional_path(candidate));
    // An elevated process never loads wintun.dll through the search path: a DLL planted in a
    // folder the user can write would run with administrator rights.
    if (!candidate) {
        return WintunError(Kind::LibraryLoadFailed, "Failed to load wintun.dll (Win32 error " +
                                                        std::to_string(last_error()) +
                                                        "): the executable's folder is unknown");
    }
    auto loaded = load_wintun(*candidate);
    // On failure the slot stays empty, so a later call tries the load again.
    if (auto* error = std::get_if<WintunError>(&loaded)) return std::move(*error);
    auto& done = std::get<LoadedWintun>(loaded);
    slot.api = std::move(done.api);
    slot.module = done.module;
    return std::nullopt;
}

WintunResult<std::shared_ptr<const WintunApi>> wintun_api() {
    LibrarySlot& slot = library_slot();
    std::lock_guard lock(slot.lock);
    if (!slot.api) return WintunError(Kind::NotInitialized);
    // Returns a copy of the shared_ptr, so the caller keeps the table alive after the lock is
    // released.
    return slot.api;
}

WintunResult<std::shared_ptr<WintunAdapter>> WintunAdapter::create(const std::string& name, const std::string& tunnel_type,
                                                                   std::optional<Guid> requested) {
    // The name is checked first, so an invalid name reports InvalidParameter even before
    // initialization.
    if (auto bad = check_name(name)) return std::move(*bad);
    auto api = wintun_api();
    if (auto* error = std::get_if<WintunError>(&api)) return std::move(*error);
    auto& table = std::get<0>(api);
    const std::u16string wide_name = to_wide(name);
    const std::u16string wide_type = to_wide(tunnel_type);
    // A null GUID pointer leaves the choice of GUID to Wintun.
    AdapterHandle handle = table->create_adapter(wide_name.c_str(), wide_type.c_str(), requested ? &*requested : nullptr);
    // last_error is read straight after the failed call, before any other call can overwrite the
    // thread's code.
    if (handle == nullptr) return WintunError(Kind::CreateAdapterFailed, last_error());
    return std::make_shared<WintunAdapter>(name, std::move(table), handle);
}

WintunResult<std::shared_ptr<WintunAdapter>> WintunAdapter::open(const std::string& name) {
    if (auto bad = check_name(name)) return std::move(*bad);
    auto api = wintun_api();
    if (auto* error = std::get_if<WintunError>(&api)) return std::move(*error);
    auto& table = std::get<0>(api);
    const std::u16string wide_name = to_wide(name);
    AdapterHandle handle = table->open_adapter(wide_name.c_str());
    if (handle == nullptr) return WintunError(Kind::OpenAdapterFailed, last_error());
    return std::make_shared<WintunAdapter>(name, std::move(table), handle);
}

WintunAdapter::~WintunAdapter() {
    // The adapter's table copy keeps close_adapter callable even if the slot is gone.
    if (handle_ != nullptr) api_->close_adapter(handle_);
}

uint64_t WintunAdapter::luid() const {
    uint64_t value = 0;
    api_->get_adapter_luid(handle_, &value);
    return value;
}

WintunResult<std::shared_ptr<WintunSession>> WintunAdapter::start_session(uint32_t capacity) const {
    // Clamped rather than rejected: 0 becomes 0x20000, and 0x8000000 becomes 0x4000000.
    if (capacity < kMinRingCapacity) capacity = kMinRingCapacity;
    if (capacity > kMaxRingCapacity) capacity = kMaxRingCapacity;
    SessionHandle session = api_->start_session(handle_, capacity);
    if (session == nullptr) return WintunError(Kind::StartSessionFailed, last_error());
    EventHandle event = api_->get_read_wait_event(session);
    // The session shares the adapter's table, keeping it alive for as long as the session lives.
    return std::make_shared<WintunSession>(api_, session, event);
}

WintunSession::~WintunSession() {
    if (session_ != nullptr) api_->end_session(session_);
}

WintunStatus WintunSession::send_packet(std::span<const uint8_t> packet) const {
    // Checking 1 to 65535 first makes the narrowing to uint32_t below lossless.
    if (packet.empty() || packet.size() > kMaxIpPacketSize)
        return WintunError(Kind::InvalidParameter, "Invalid packet size");
    uint8_t* buffer = api_->allocate_send_packet(session_, static_cast<uint32_t>(packet.size()));
    if (buffer == nullptr) return WintunError(Kind::IoError, "Failed to allocate send packet");
    // The bytes are written into Wintun's buffer before send_packet hands it over.
    std::memcpy(buffer, packet.data(), packet.size());
    api_->send_packet(session_, buffer);
    return std::nullopt;
}

WintunResult<std::vector<uint8_t>> WintunSession::receive_packet() const {
    std::vector<uint8_t> out;
    // On success the variant holds a length, which is discarded here; only an error is passed on.
    if (auto failed = receive_packet_into(out); std::holds_alternative<WintunError>(failed)) {
        return std::get<WintunError>(std::move(failed));
    }
    return out;
}

WintunResult<size_t> WintunSession::receive_packet_into(std::vector<uint8_t>& out) const {
    uint32_t size = 0;
    const uint8_t* packet = api_->receive_packet(session_, &size);
    if (packet == nullptr) {
        const uint32_t code = last_error();
        // ERROR_NO_MORE_ITEMS only means the ring is empty; the session is still usable and
        // read_wait_event signals when packets arrive.
        if (code == kErrorNoMoreItems) return WintunError(Kind::IoError, "No packet available");
        return WintunError(Kind::IoError, "WintunReceivePacket failed with error: " + std::to_string(code));
    }
    // Appends without clearing out, and copies before the release, since the packet memory goes
    // back to the ring afterwards.
    out.insert(out.end(), packet, packet + size);
    api_->release_receive_packet(session_, packet);
    return size_t{size};
}

}  // namespace zelk::engine::wintun

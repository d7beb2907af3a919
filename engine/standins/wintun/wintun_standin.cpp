// wintun.dll for Linux: Wintun's entry points with their C signatures, over a Linux TUN
// device (/dev/net/tun, one per adapter, in the caller's network namespace) or, with
// ZELK_WINTUN_BACKEND=memory, over memory alone. A session keeps Wintun's two packet rings
// (session.h); over a TUN device two threads of the session move packets between the rings and
// the device. Failures leave the Windows error code in errno, where the engine's loader seam
// reads the thread's last error on Linux. When ZELK_WINSIM_STATE names a simulated
// Windows host, each adapter is listed there while it exists.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "engine/standins/wintun/session.h"
#include "engine/standins/wintun/wintun_sim.h"
#include "winsim/host.h"

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zelk::wintun_standin::Session;

// Windows error codes.
constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kNotEnoughMemory = 8;
constexpr int kSharingViolation = 32;
constexpr int kInvalidParameter = 87;
constexpr int kInvalidName = 123;
constexpr int kAlreadyExists = 183;

bool memory_backend() {
    static const bool memory = [] {
        const char* v = std::getenv("ZELK_WINTUN_BACKEND");
        return v != nullptr && std::string(v) == "memory";
    }();
    return memory;
}

std::string narrow(const char16_t* wide) {
    std::string out;
    if (wide == nullptr) return out;
    for (const char16_t* p = wide; *p != 0; ++p) {
        uint32_t cp = *p;
        if (cp >= 0xD800 && cp < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        zelk::appendUtf8(out, cp);
    }
    return out;
}

bool equal_fold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
    }
    return true;
}

// One adapter: a TUN device, or nothing but its name with the memory back end.
struct Device {
    std::string name;
    uint64_t luid = 0;
    int tun = -1;               // TUN backend: the device's descriptor
    uint32_t winsim_index = 0;  // its entry in the simulated host, 0 when none
    std::mutex mu;
    std::shared_ptr<Session> session;  // the running session, for the test controls

    ~Device() {
        if (tun >= 0) ::close(tun);
    }
};

struct AdapterObject {
    std::shared_ptr<Device> device;
};

struct SessionObject {
    std::shared_ptr<Device> device;
    std::shared_ptr<Session> session;
};

// The entry points, for the call counts and the fault table.
enum Entry : size_t {
    kCreateAdapter,
    kOpenAdapter,
    kCloseAdapter,
    kGetAdapterLuid,
    kStartSession,
    kEndSession,
    kGetReadWaitEvent,
    kReceivePacket,
    kReleaseReceivePacket,
    kAllocateSendPacket,
    kSendPacket,
    kEntryCount,
};
constexpr const char* kEntryNames[kEntryCount] = {
    "WintunCreateAdapter",        "WintunOpenAdapter",        "WintunCloseAdapter",     "WintunGetAdapterLUID",
    "WintunStartSession",         "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket",
};

std::optional<Entry> entry_named(const char* name) {
    for (size_t k = 0; k < kEntryCount; ++k) {
        if (name != nullptr && std::strcmp(kEntryNames[k], name) == 0) return static_cast<Entry>(k);
    }
    return std::nullopt;
}

// What the library keeps: the devices by name, the call counts and the fault table.
struct State {
    std::mutex mu;
    std::vector<std::weak_ptr<Device>> devices;
    // Counted without the lock: the packet calls come some hundred thousand times a second.
    std::array<std::atomic<uint32_t>, kEntryCount> calls{};
    std::atomic<uint32_t> armed{0};  // faults waiting to fire
    struct Fault {
        Entry entry;
        uint32_t at;  // the call count at which it fires
        int code;
    };
    std::vector<Fault> faults;
    uint32_t last_capacity = 0;
    uint32_t adapters = 0;
    uint32_t sessions = 0;
    uint64_t next_luid_index = 1;
};

State& state() {
    static State s;
    return s;
}

// Counts the call; the Windows error code it must fail with, or 0.
int enter(Entry entry) {
    State& s = state();
    const uint32_t n = s.calls[entry].fetch_add(1, std::memory_order_relaxed) + 1;
    if (s.armed.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard lock(s.mu);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->entry == entry && it->at == n) {
            const int code = it->code;
            s.faults.erase(it);
            s.armed.fetch_sub(1, std::memory_order_release);
            return code;
        }
    }
    return 0;
}

std::shared_ptr<Device> find_device(const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mu);
    for (auto& w : s.devices) {
        if (auto d = w.lock(); d && equal_fold(d->name, name)) return d;
    }
    return nullptr;
}

void* fail(int code) {
    errno = code;
    return nullptr;
}

// ---- the simulated Windows host ----

std::shared_ptr<zelk::winsim::Host> simulated_host() {
    const char* state_path = std::getenv(zelk::winsim::kStateEnv);
    if (state_path == nullptr || *state_path == '\0') return nullptr;
    const char* log_path = std::getenv(zelk::winsim::kLogEnv);
    auto host = zelk::winsim::Host::open({state_path, log_path ? log_path : ""}, std::nullopt);
    return host ? *host : nullptr;
}

void list_in_host(Device& d, const std::string& tunnel_type) {
    auto host = simulated_host();
    if (!host) return;
    const int pid = static_cast<int>(getpid());
    const uint64_t started = zelk::winsim::processStartTime(pid).value_or(0);
    (void)host->transact([&](zelk::winsim::HostState& h, zelk::winsim::SimState& sim) {
        zelk::winsim::Adapter a;
        a.name = d.name;
        a.description = tunnel_type + " Tunnel";
        a.status = "Disconnected";
        a.metric = 5;
        a.mtu = 1500;
        a.pnpDeviceId = "SWD\\Wintun\\" + std::to_string(d.luid);
        a.linkSpeed = "100 Gbps";
        a.index = zelk::winsim::nextInterfaceIndex(h);
        h.adapters.push_back(a);
        sim.owners.push_back({a.index, pid, started});
        d.winsim_index = a.index;
    });
}

void set_host_status(const Device& d, const char* status) {
    if (d.winsim_index == 0) return;
    auto host = simulated_host();
    if (!host) return;
    (void)host->transact([&](zelk::winsim::HostState& h, zelk::winsim::SimState&) {
        if (auto* a = zelk::winsim::findAdapterByIndex(h, d.winsim_index)) a->status = status;
    });
}

void unlist_from_host(const Device& d) {
    if (d.winsim_index == 0) return;
    auto host = simulated_host();
    if (!host) return;
    const int pid = static_cast<int>(getpid());
    (void)host->transact([&](zelk::winsim::HostState& h, zelk::winsim::SimState& sim) {
        std::erase_if(sim.owners, [&](const zelk::winsim::Owner& o) { return o.pid == pid && o.index == d.winsim_index; });
        zelk::winsim::removeAdapter(h, d.winsim_index);
    });
}

// ---- TUN devices ----

int windows_code_of(int err) {
    switch (err) {
    case EPERM:
    case EACCES: return kAccessDenied;
    case EBUSY:
    case EEXIST: return kAlreadyExists;
    case ENOENT:
    case ENODEV: return kFileNotFound;
    case ENOMEM: return kNotEnoughMemory;
    default: return kInvalidParameter;
    }
}

// Linux takes interface names of 1 to 15 characters without blanks, slashes or colons.
bool linux_can_name(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Opens the TUN device; the Windows error code on failure.
int open_tun(Device& d) {
    if (!linux_can_name(d.name)) return kInvalidName;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return windows_code_of(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, d.name.c_str(), IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        const int code = windows_code_of(errno);
        ::close(fd);
        return code;
    }
    d.tun = fd;
    const unsigned index = if_nametoindex(d.name.c_str());
    // NET_LUID: interface type in the top 16 bits (53, IF_TYPE_PROP_VIRTUAL), index from bit 24.
    d.luid = (uint64_t{53} << 48) | (uint64_t{index} << 24);
    return 0;
}

// Packets the TUN device may hold for the session's receiving thread. Wintun's driver fills its
// ring in the sender's own context; in the stand-in a thread has to wake up first, and on a busy
// machine that can take milliseconds. Linux's default of 500 packets (5 ms at 100k pps) would drop
// packets during such a wait that Wintun's ring takes whole; 8192 ride out some 80 ms.
constexpr int kDeviceQueue = 8192;

// Brings the device's link up or down, as starting or ending a Wintun session connects or
// disconnects the adapter's media; up, with the device queue of kDeviceQueue packets.
void set_link(const Device& d, bool up) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq req{};
    std::strncpy(req.ifr_name, d.name.c_str(), IFNAMSIZ - 1);
    if (up) {
        req.ifr_qlen = kDeviceQueue;
        (void)ioctl(s, SIOCSIFTXQLEN, &req);
    }
    if (ioctl(s, SIOCGIFFLAGS, &req) == 0) {
        if (up) req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        else req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        (void)ioctl(s, SIOCSIFFLAGS, &req);
    }
    ::close(s);
}

// ---- adapters and sessions ----

void* make_adapter(const std::string& name, const std::string& tunnel_type) {
    auto d = std::make_shared<Device>();
    d->name = name;
    if (memory_backend()) {
        std::lock_guard lock(state().mu);
        d->luid = (uint64_t{53} << 48) | (state().next_luid_index++ << 24);
    } else if (const int code = open_tun(*d); code != 0) {
        return fail(code);
    }
    list_in_host(*d, tunnel_type);
    State& s = state();
    std::lock_guard lock(s.mu);
    std::erase_if(s.devices, [](const std::weak_ptr<Device>& w) { return w.expired(); });
    s.devices.push_back(d);
    ++s.adapters;
    return new AdapterObject{std::move(d)};
}

Session& session_of(void* session) { return *static_cast<SessionObject*>(session)->session; }

// The running session of the named adapter, for the test controls.
std::shared_ptr<Session> running_session(const char* adapter) {
    auto d = find_device(adapter);
    if (!d) return nullptr;
    std::lock_guard lock(d->mu);
    return d->session;
}

}  // namespace

WINTUN_EXPORT void* WintunCreateAdapter(const char16_t* name, const char16_t* tunnel_type, const void* /*guid*/) {
    if (const int code = enter(kCreateAdapter)) return fail(code);
    const std::string n = narrow(name);
    if (n.empty() || n.size() > 127) return fail(kInvalidName);
    if (find_device(n)) return fail(kAlreadyExists);
    return make_adapter(n, narrow(tunnel_type));
}

WINTUN_EXPORT void* WintunOpenAdapter(const char16_t* name) {
    if (const int code = enter(kOpenAdapter)) return fail(code);
    auto d = find_device(narrow(name));
    if (!d) return fail(kFileNotFound);
    std::lock_guard lock(state().mu);
    ++state().adapters;
    return new AdapterObject{std::move(d)};
}

WINTUN_EXPORT void WintunCloseAdapter(void* adapter) {
    if (enter(kCloseAdapter) || adapter == nullptr) return;
    auto* a = static_cast<AdapterObject*>(adapter);
    {
        std::lock_guard lock(state().mu);
        --state().adapters;
    }
    // The last handle takes the adapter away: the TUN device goes with its descriptor.
    if (a->device.use_count() == 1) unlist_from_host(*a->device);
    delete a;
}

// A build without this entry point stands for a broken or foreign wintun.dll in the tests.
#ifndef ZELK_WINTUN_OMIT_LUID
WINTUN_EXPORT void WintunGetAdapterLUID(void* adapter, uint64_t* luid) {
    if (enter(kGetAdapterLuid)) return;
    *luid = static_cast<AdapterObject*>(adapter)->device->luid;
}
#endif

WINTUN_EXPORT void* WintunStartSession(void* adapter, uint32_t capacity) {
    {
        std::lock_guard lock(state().mu);
        state().last_capacity = capacity;
    }
    if (const int code = enter(kStartSession)) return fail(code);
    // Wintun takes ring capacities that are powers of two between 128 KiB and 64 MiB.
    if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) return fail(kInvalidParameter);
    auto d = static_cast<AdapterObject*>(adapter)->device;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(d->mu);
        if (d->session) return fail(kSharingViolation);
        if (d->tun >= 0) {
            const int flags = fcntl(d->tun, F_GETFL);
            fcntl(d->tun, F_SETFL, flags | O_NONBLOCK);
        }
        try {
            session = std::make_shared<Session>(capacity, d->tun);
        } catch (const std::exception&) {
            return fail(kNotEnoughMemory);
        }
        d->session = session;
    }
    if (d->tun >= 0) set_link(*d, true);
    set_host_status(*d, "Up");
    std::lock_guard lock(state().mu);
    ++state().sessions;
    return new SessionObject{std::move(d), std::move(session)};
}

WINTUN_EXPORT void WintunEndSession(void* session) {
    if (enter(kEndSession) || session == nullptr) return;
    auto* s = static_cast<SessionObject*>(session);
    Device& d = *s->device;
    {
        std::lock_guard lock(d.mu);
        d.session.reset();
    }
    // The session's threads end here (a test control still holding it ends them later).
    s->session.reset();
    if (d.tun >= 0) set_link(d, false);
    set_host_status(d, "Disconnected");
    {
        std::lock_guard lock(state().mu);
        --state().sessions;
    }
    delete s;
}

WINTUN_EXPORT void* WintunGetReadWaitEvent(void* session) {
    if (enter(kGetReadWaitEvent)) return nullptr;
    return reinterpret_cast<void*>(static_cast<intptr_t>(session_of(session).read_wait_event()));
}

WINTUN_EXPORT uint8_t* WintunReceivePacket(void* session, uint32_t* size) {
    if (const int code = enter(kReceivePacket)) return static_cast<uint8_t*>(fail(code));
    int error = 0;
    uint8_t* packet = session_of(session).receive(*size, error);
    return packet != nullptr ? packet : static_cast<uint8_t*>(fail(error));
}

WINTUN_EXPORT void WintunReleaseReceivePacket(void* session, const uint8_t* packet) {
    if (enter(kReleaseReceivePacket) || packet == nullptr) return;
    session_of(session).release_received(packet);
}

WINTUN_EXPORT uint8_t* WintunAllocateSendPacket(void* session, uint32_t size) {
    if (const int code = enter(kAllocateSendPacket)) return static_cast<uint8_t*>(fail(code));
    if (size == 0 || size > 0xFFFF) return static_cast<uint8_t*>(fail(kInvalidParameter));
    int error = 0;
    uint8_t* packet = session_of(session).allocate_send(size, error);
    return packet != nullptr ? packet : static_cast<uint8_t*>(fail(error));
}

WINTUN_EXPORT void WintunSendPacket(void* session, const uint8_t* packet) {
    if (enter(kSendPacket)) return;
    session_of(session).send(const_cast<uint8_t*>(packet));
}

// ---- test controls ----

WINTUN_EXPORT int32_t ZelkWintunSimInject(const char* adapter, const uint8_t* data, uint32_t size) {
    auto session = running_session(adapter);
    if (!session || !memory_backend()) return -1;
    return session->deliver(data, size) ? 0 : -1;
}

WINTUN_EXPORT int32_t ZelkWintunSimTake(const char* adapter, uint8_t* out, uint32_t cap, uint32_t timeout_ms) {
    auto session = running_session(adapter);
    if (!session || !memory_backend()) return -1;
    return session->take_sent(out, cap, timeout_ms);
}

WINTUN_EXPORT uint64_t ZelkWintunSimDropped(const char* adapter) {
    auto session = running_session(adapter);
    return session ? session->dropped() : 0;
}

WINTUN_EXPORT void ZelkWintunSimFailCall(const char* entry_point, uint32_t nth, uint32_t error_code) {
    const auto entry = entry_named(entry_point);
    if (!entry) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    s.faults.push_back({*entry, s.calls[*entry].load() + nth, static_cast<int>(error_code)});
    s.armed.fetch_add(1, std::memory_order_release);
}

WINTUN_EXPORT uint32_t ZelkWintunSimCalls(const char* entry_point) {
    const auto entry = entry_named(entry_point);
    return entry ? state().calls[*entry].load() : 0;
}

WINTUN_EXPORT uint32_t ZelkWintunSimLastCapacity(void) {
    std::lock_guard lock(state().mu);
    return state().last_capacity;
}

WINTUN_EXPORT uint32_t ZelkWintunSimAdapters(void) {
    std::lock_guard lock(state().mu);
    return state().adapters;
}

WINTUN_EXPORT uint32_t ZelkWintunSimSessions(void) {
    std::lock_guard lock(state().mu);
    return state().sessions;
}

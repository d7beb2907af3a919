// wintun.dll for this machine: Wintun's entry points with their C signatures, over a Linux TUN
// device (/dev/net/tun, one per adapter, in the caller's network namespace) or, with
// ZELK_WINTUN_BACKEND=memory, over queues in memory. Failures leave the Windows error code in
// errno, where the engine's loader seam reads the thread's last error on this machine. The
// session's read-wait event is a descriptor that polls readable while packets wait: the TUN
// device itself, or an eventfd beside the memory queues. When ZELK_WINSIM_STATE names a
// simulated Windows host, each adapter is listed there while it exists.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/standins/wintun/wintun_sim.h"
#include "winsim/host.h"

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Windows error codes.
constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kInvalidData = 13;
constexpr int kNotEnoughMemory = 8;
constexpr int kSharingViolation = 32;
constexpr int kHandleEof = 38;
constexpr int kInvalidParameter = 87;
constexpr int kInvalidName = 123;
constexpr int kAlreadyExists = 183;
constexpr int kNoMoreItems = 259;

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
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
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

// One adapter: a TUN device or a pair of queues.
struct Device {
    std::string name;
    uint64_t luid = 0;
    int tun = -1;                 // TUN backend: the device's descriptor
    uint32_t winsim_index = 0;    // its entry in the simulated host, 0 when none
    bool session = false;         // a session is running
    // Memory backend.
    std::mutex mu;
    std::condition_variable sent_cv;
    std::deque<std::vector<uint8_t>> to_session;    // injected, for the session to receive
    std::deque<std::vector<uint8_t>> from_session;  // what the session sent
    int event = -1;                                 // eventfd: readable while to_session holds packets

    ~Device() {
        if (tun >= 0) ::close(tun);
        if (event >= 0) ::close(event);
    }
};

struct AdapterObject {
    std::shared_ptr<Device> device;
};

struct SessionObject {
    std::shared_ptr<Device> device;
};

// What the library keeps: the devices by name, the call counts and the fault table.
struct State {
    std::mutex mu;
    std::vector<std::weak_ptr<Device>> devices;
    std::map<std::string, uint32_t> calls;
    struct Fault {
        std::string entry;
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
int enter(const char* entry) {
    State& s = state();
    std::lock_guard lock(s.mu);
    const uint32_t n = ++s.calls[entry];
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->entry == entry && it->at == n) {
            const int code = it->code;
            s.faults.erase(it);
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

// Brings the device's link up or down, as starting or ending a Wintun session connects or
// disconnects the adapter's media.
void set_link(const Device& d, bool up) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq req{};
    std::strncpy(req.ifr_name, d.name.c_str(), IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &req) == 0) {
        if (up) req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        else req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        (void)ioctl(s, SIOCSIFFLAGS, &req);
    }
    ::close(s);
}

// ---- memory queues ----

void signal_event(Device& d) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(d.event, &one, sizeof one);
}

void clear_event(Device& d) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(d.event, &value, sizeof value);
}

// Packets handed out by WintunReceivePacket and buffers from WintunAllocateSendPacket carry
// their length in front.
uint8_t* new_packet(uint32_t size) {
    auto* raw = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size ? size : 1)));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + sizeof(uint32_t);
}

uint32_t packet_size(const uint8_t* packet) {
    uint32_t size = 0;
    std::memcpy(&size, packet - sizeof(uint32_t), sizeof size);
    return size;
}

void free_packet(const uint8_t* packet) { std::free(const_cast<uint8_t*>(packet) - sizeof(uint32_t)); }

void* make_adapter(const std::string& name, const std::string& tunnel_type) {
    auto d = std::make_shared<Device>();
    d->name = name;
    if (memory_backend()) {
        d->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

}  // namespace

WINTUN_EXPORT void* WintunCreateAdapter(const char16_t* name, const char16_t* tunnel_type, const void* /*guid*/) {
    if (const int code = enter("WintunCreateAdapter")) return fail(code);
    const std::string n = narrow(name);
    if (n.empty() || n.size() > 127) return fail(kInvalidName);
    if (find_device(n)) return fail(kAlreadyExists);
    return make_adapter(n, narrow(tunnel_type));
}

WINTUN_EXPORT void* WintunOpenAdapter(const char16_t* name) {
    if (const int code = enter("WintunOpenAdapter")) return fail(code);
    auto d = find_device(narrow(name));
    if (!d) return fail(kFileNotFound);
    std::lock_guard lock(state().mu);
    ++state().adapters;
    return new AdapterObject{std::move(d)};
}

WINTUN_EXPORT void WintunCloseAdapter(void* adapter) {
    if (enter("WintunCloseAdapter") || adapter == nullptr) return;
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
    if (enter("WintunGetAdapterLUID")) return;
    *luid = static_cast<AdapterObject*>(adapter)->device->luid;
}
#endif

WINTUN_EXPORT void* WintunStartSession(void* adapter, uint32_t capacity) {
    {
        std::lock_guard lock(state().mu);
        state().last_capacity = capacity;
    }
    if (const int code = enter("WintunStartSession")) return fail(code);
    // Wintun takes ring capacities that are powers of two between 128 KiB and 64 MiB.
    if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) return fail(kInvalidParameter);
    auto d = static_cast<AdapterObject*>(adapter)->device;
    {
        std::lock_guard lock(d->mu);
        if (d->session) return fail(kSharingViolation);
        d->session = true;
    }
    if (d->tun >= 0) {
        const int flags = fcntl(d->tun, F_GETFL);
        fcntl(d->tun, F_SETFL, flags | O_NONBLOCK);
        set_link(*d, true);
    }
    set_host_status(*d, "Up");
    std::lock_guard lock(state().mu);
    ++state().sessions;
    return new SessionObject{std::move(d)};
}

WINTUN_EXPORT void WintunEndSession(void* session) {
    if (enter("WintunEndSession") || session == nullptr) return;
    auto* s = static_cast<SessionObject*>(session);
    Device& d = *s->device;
    if (d.tun >= 0) set_link(d, false);
    set_host_status(d, "Disconnected");
    {
        std::lock_guard lock(d.mu);
        d.session = false;
        d.to_session.clear();
    }
    {
        std::lock_guard lock(state().mu);
        --state().sessions;
    }
    delete s;
}

WINTUN_EXPORT void* WintunGetReadWaitEvent(void* session) {
    if (enter("WintunGetReadWaitEvent")) return nullptr;
    const Device& d = *static_cast<SessionObject*>(session)->device;
    return reinterpret_cast<void*>(static_cast<intptr_t>(d.tun >= 0 ? d.tun : d.event));
}

WINTUN_EXPORT uint8_t* WintunReceivePacket(void* session, uint32_t* size) {
    if (const int code = enter("WintunReceivePacket")) return static_cast<uint8_t*>(fail(code));
    Device& d = *static_cast<SessionObject*>(session)->device;
    if (d.tun >= 0) {
        uint8_t* packet = new_packet(65535);
        if (packet == nullptr) return static_cast<uint8_t*>(fail(kNotEnoughMemory));
        const ssize_t n = ::read(d.tun, packet, 65535);
        if (n > 0) {
            const auto got = static_cast<uint32_t>(n);
            std::memcpy(packet - sizeof(uint32_t), &got, sizeof got);
            *size = got;
            return packet;
        }
        const int err = errno;
        free_packet(packet);
        if (n < 0 && (err == EAGAIN || err == EINTR)) return static_cast<uint8_t*>(fail(kNoMoreItems));
        // The device is gone (EBADFD, EIO) or the read is broken: the session is over.
        return static_cast<uint8_t*>(fail(n == 0 || err == EBADFD || err == EIO ? kHandleEof : kInvalidData));
    }
    std::lock_guard lock(d.mu);
    if (d.to_session.empty()) {
        clear_event(d);
        return static_cast<uint8_t*>(fail(kNoMoreItems));
    }
    std::vector<uint8_t> next = std::move(d.to_session.front());
    d.to_session.pop_front();
    if (d.to_session.empty()) clear_event(d);
    uint8_t* packet = new_packet(static_cast<uint32_t>(next.size()));
    if (packet == nullptr) return static_cast<uint8_t*>(fail(kNotEnoughMemory));
    std::memcpy(packet, next.data(), next.size());
    *size = static_cast<uint32_t>(next.size());
    return packet;
}

WINTUN_EXPORT void WintunReleaseReceivePacket(void* /*session*/, const uint8_t* packet) {
    if (enter("WintunReleaseReceivePacket") || packet == nullptr) return;
    free_packet(packet);
}

WINTUN_EXPORT uint8_t* WintunAllocateSendPacket(void* /*session*/, uint32_t size) {
    if (const int code = enter("WintunAllocateSendPacket")) return static_cast<uint8_t*>(fail(code));
    if (size == 0 || size > 0xFFFF) return static_cast<uint8_t*>(fail(kInvalidParameter));
    uint8_t* packet = new_packet(size);
    if (packet == nullptr) return static_cast<uint8_t*>(fail(kNotEnoughMemory));
    return packet;
}

WINTUN_EXPORT void WintunSendPacket(void* session, const uint8_t* packet) {
    if (enter("WintunSendPacket")) return;
    Device& d = *static_cast<SessionObject*>(session)->device;
    const uint32_t size = packet_size(packet);
    if (d.tun >= 0) {
        // Wintun drops what the system does not take; so does a TUN device's full queue.
        [[maybe_unused]] ssize_t n = ::write(d.tun, packet, size);
    } else {
        std::lock_guard lock(d.mu);
        d.from_session.emplace_back(packet, packet + size);
        d.sent_cv.notify_all();
    }
    free_packet(packet);
}

// ---- test controls ----

WINTUN_EXPORT int32_t ZelkWintunSimInject(const char* adapter, const uint8_t* data, uint32_t size) {
    auto d = find_device(adapter);
    if (!d || d->event < 0) return -1;
    std::lock_guard lock(d->mu);
    if (!d->session) return -1;
    d->to_session.emplace_back(data, data + size);
    signal_event(*d);
    return 0;
}

WINTUN_EXPORT int32_t ZelkWintunSimTake(const char* adapter, uint8_t* out, uint32_t cap, uint32_t timeout_ms) {
    auto d = find_device(adapter);
    if (!d) return -1;
    std::unique_lock lock(d->mu);
    if (!d->sent_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !d->from_session.empty(); })) {
        return -1;
    }
    std::vector<uint8_t> p = std::move(d->from_session.front());
    d->from_session.pop_front();
    const size_t n = std::min<size_t>(p.size(), cap);
    std::memcpy(out, p.data(), n);
    return static_cast<int32_t>(p.size());
}

WINTUN_EXPORT void ZelkWintunSimFailCall(const char* entry_point, uint32_t nth, uint32_t error_code) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.faults.push_back({entry_point, s.calls[entry_point] + nth, static_cast<int>(error_code)});
}

WINTUN_EXPORT uint32_t ZelkWintunSimCalls(const char* entry_point) {
    std::lock_guard lock(state().mu);
    return state().calls[entry_point];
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

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "common/serve/port_owner.h"

namespace zelk::serve {
namespace {

struct Socket {
    int rank = 0;  // how surely a connection to the address reaches it; 0: not at all
    uint64_t inode = 0;
    uint32_t user = 0;
};

// How surely a connection to `to` reaches a socket listening on `local` (IPv4 addresses as
// ::ffff:a.b.c.d): bound to the address itself, before one bound to the wildcard address.
int rankFor(const in6_addr& local, const in6_addr& to, bool v6SocketForV4) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::memcmp(&local, &to, sizeof local) == 0) return 3;
    // A socket on [::] takes IPv4 connections unless it is IPv6 only, which the dump does not say.
    if (std::memcmp(&local, &any, sizeof local) == 0) return v6SocketForV4 ? 1 : 2;
    return 0;
}

// The listening TCP sockets of one family on `port`, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG): it walks only the listening sockets and leaves out other ports itself,
// where reading /proc/net/tcp walks the whole connection table, which costs milliseconds even
// when it is empty.
void scanListeners(int family, uint16_t port, const in6_addr& to, bool toV4, Socket& best) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN;
    ask.request.id.idiag_sport = htons(port);
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return;
    }
    alignas(nlmsghdr) char buffer[16 << 10];
    for (bool done = false; !done;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(socket->id.idiag_sport) != port || socket->idiag_inode == 0) continue;
            in6_addr local{};
            if (socket->idiag_family == AF_INET) {
                if (!toV4) continue;
                // 0.0.0.0 stands for the wildcard; any other address as ::ffff:a.b.c.d.
                if (socket->id.idiag_src[0] != 0) {
                    local.s6_addr[10] = local.s6_addr[11] = 0xff;
                    std::memcpy(&local.s6_addr[12], &socket->id.idiag_src[0], 4);
                }
            } else {
                std::memcpy(&local, socket->id.idiag_src, sizeof local);
            }
            const int rank = rankFor(local, to, socket->idiag_family == AF_INET6 && toV4);
            if (rank > best.rank) best = Socket{rank, socket->idiag_inode, socket->idiag_uid};
        }
    }
    ::close(fd);
}

std::string readLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool holds(const std::string& pid, const std::string& socketLink) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        if (readLink(folder + "/" + fd->d_name) == socketLink) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The process holding the socket: among those running `likely` when it is given, else among all.
// 0 when none is found (or this user may not see it).
int64_t holderOf(uint64_t inode, const std::string& likely) {
    const std::string socketLink = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int64_t pid = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string id(name);
        if (!likely.empty() && readLink("/proc/" + id + "/exe") != likely) continue;
        if (holds(id, socketLink)) {
            pid = std::stoll(id);
            break;
        }
    }
    ::closedir(proc);
    return pid;
}

// The effective user id of a process: the second figure of the "Uid:" line of
// /proc/<pid>/status (real, effective, saved, file system).
std::string effectiveUser(int64_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        std::string real;
        std::string effective;
        if (ids >> real >> effective) return effective;
    }
    return {};
}

// A listening socket keeps its inode for its life: what was found for it once holds as long as
// the same socket listens, so a caller asking again finds it from the table alone.
std::mutex cacheMu;
uint64_t cachedInode = 0;
PortListener cachedListener;

}  // namespace

PortListener findListener(const std::string& ip, uint16_t port, const std::filesystem::path& likely) {
    in6_addr to{};
    in_addr to4{};
    const bool toV4 = ::inet_pton(AF_INET, ip.c_str(), &to4) == 1;
    if (toV4) {
        to.s6_addr[10] = to.s6_addr[11] = 0xff;
        std::memcpy(&to.s6_addr[12], &to4, sizeof to4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &to) != 1) {
        return {};
    }
    Socket best;
    if (toV4) scanListeners(AF_INET, port, to, toV4, best);
    scanListeners(AF_INET6, port, to, toV4, best);
    if (best.rank == 0) return {};
    {
        std::lock_guard lock(cacheMu);
        if (best.inode == cachedInode) return cachedListener;
    }
    PortListener listener;
    listener.found = true;
    listener.user = best.user;
    std::error_code ec;
    const std::string expected = likely.empty() ? std::string() : std::filesystem::weakly_canonical(likely, ec).string();
    if (!expected.empty()) listener.pid = holderOf(best.inode, expected);
    if (listener.pid == 0) listener.pid = holderOf(best.inode, {});
    if (listener.pid != 0) {
        listener.program = readLink("/proc/" + std::to_string(listener.pid) + "/exe");
        listener.account = effectiveUser(listener.pid);
    }
    std::lock_guard lock(cacheMu);
    cachedInode = best.inode;
    cachedListener = listener;
    return listener;
}

bool runs(const PortListener& listener, const std::filesystem::path& program) {
    if (!listener.found || listener.program.empty()) return false;
    std::error_code ec;
    return std::filesystem::weakly_canonical(program, ec).string() == listener.program;
}

bool sameUser(const PortListener& listener) {
    const std::string me = std::to_string(::geteuid());
    return listener.found && listener.account == me && listener.user && std::to_string(*listener.user) == me;
}

std::string describeUser(const PortListener& listener) {
    if (!listener.account.empty()) return "user " + listener.account;
    if (listener.user) return "user " + std::to_string(*listener.user);
    return "an unknown user";
}

std::string describe(const PortListener& listener) {
    if (!listener.found) return "nobody";
    if (listener.pid != 0) {
        std::string text = "pid " + std::to_string(listener.pid);
        if (!listener.program.empty()) text += " (" + listener.program + ")";
        return text;
    }
    if (listener.user) return "a program of user " + std::to_string(*listener.user) + " this user cannot see";
    return "a program the system does not name";
}

}  // namespace zelk::serve

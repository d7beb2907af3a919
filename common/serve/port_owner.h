#pragma once
// Who listens on a local TCP address, as far as the system tells: the core names the program
// that holds its address when it cannot listen, and the app and the runner check that the
// listener on the core's address is the core, run by their own user, before they send it
// anything. One implementation per host: on Linux the kernel's socket diagnostics name the
// listening socket and its owner, and /proc the process that holds it (/proc/<pid>/fd) and the
// user it runs as (/proc/<pid>/status); on Windows GetExtendedTcpTable names the owning process,
// its image path the program, and its token the user and whether it runs elevated.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::serve {

struct PortListener {
    bool found = false;            // something listens where a connection to the address goes
    int64_t pid = 0;               // its process; 0 when the system does not say
    std::string program;           // that process's program file (UTF-8); empty when not known
    std::optional<uint32_t> user;  // the socket's owner (a user id here; not on Windows)
    // The user the holding process runs as: its effective user id here, its token's user SID on
    // Windows ("S-1-5-21-..."); empty when the system does not say.
    std::string account;
    std::optional<bool> elevated;  // Windows: whether its token is elevated; not known here
    // The system names no owner for any socket: wine, whose socket tables give every socket
    // to pid 0. (Windows names the owner of every listening socket; pid 0 there is a stranger.)
    bool ownersHidden = false;
};

// The listener a TCP connection to ip:port reaches: one bound to that address, else one bound
// to the wildcard address (0.0.0.0, or [::] taking IPv4 too). `likely` names the program the
// caller expects there: its processes are looked at first, which is cheap; only when none of
// them holds the socket are all processes looked through (here: every process's descriptors).
PortListener findListener(const std::string& ip, uint16_t port, const std::filesystem::path& likely = {});

// Whether the listener is a process running `program` (the path compared as the system does:
// exactly here, without regard to case on Windows).
bool runs(const PortListener& listener, const std::filesystem::path& program);

// Whether the listener's process runs as the same user as this process (here: the same
// effective user id, which also owns the socket; on Windows: the same user SID, and elevated
// exactly when this process is). False whenever the system does not say.
bool sameUser(const PortListener& listener);

// For a log line: "user 65534", "S-1-5-21-... (elevated)", or "an unknown user".
std::string describeUser(const PortListener& listener);

// For a log line: "nobody", "pid 1234 (/usr/bin/python3)", "pid 4", "a program of user 0 this
// user cannot see", or "a program the system does not name".
std::string describe(const PortListener& listener);

}  // namespace zelk::serve

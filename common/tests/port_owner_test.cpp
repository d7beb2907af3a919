// Who listens on a local address, found in this machine's socket tables: listeners this test
// opens itself, on the address asked for or on a wildcard address that takes its connections,
// and one of a process it starts as another user.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/serve/port_owner.h"
#include "common/test_support/root_only.h"

namespace zelk::serve {
namespace {

// A TCP socket of this process listening on address (port chosen by the system); -1 when this
// machine has no such address (no IPv6).
struct Listener {
    explicit Listener(const std::string& address) {
        sockaddr_storage where{};
        socklen_t size = 0;
        auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
        if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            size = sizeof *in4;
        } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            size = sizeof *in6;
        }
        fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, 4) != 0) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.ss_family == AF_INET ? in4->sin_port : in6->sin6_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
};

std::filesystem::path ownProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(PortOwner, FindsTheProcessThatListens) {
    struct Case {
        const char* bound;
        const char* asked;
        bool expected;  // the program named as the likely one
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", false},  // every process looked through
        {"0.0.0.0", "127.0.0.1", true},     // the wildcard address takes the connection
        {"::", "127.0.0.1", true},          // so does IPv6's, unless it is IPv6 only
        {"::1", "::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bound) + " asked as " + c.asked + (c.expected ? "" : ", nothing expected"));
        Listener listener(c.bound);
        if (listener.fd < 0) continue;  // no IPv6 on this machine
        const PortListener found = findListener(c.asked, listener.port, c.expected ? ownProgram() : "");
        ASSERT_TRUE(found.found);
        EXPECT_EQ(found.pid, ::getpid());
        EXPECT_EQ(found.program, ownProgram().string());
        EXPECT_EQ(found.user, ::getuid());
        EXPECT_TRUE(runs(found, ownProgram()));
        EXPECT_FALSE(runs(found, ownProgram().parent_path() / "zelkvpn-core.exe"));
        EXPECT_EQ(describe(found), "pid " + std::to_string(::getpid()) + " (" + ownProgram().string() + ")");
        EXPECT_EQ(found.account, std::to_string(::geteuid()));
        EXPECT_TRUE(sameUser(found));
    }
}

// A listener of another user (nobody, 65534, as a program of another Windows user would be) is
// found, with its program, and is not this user's: a core started by someone else is no core of
// this user's app.
TEST(PortOwner, AnotherUsersListener) {
    ZELK_SKIP_UNLESS_ROOT("to start a process as another user");
    constexpr uid_t kNobody = 65534;
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
        Listener listener("127.0.0.1");
        const uint16_t port = listener.port;
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char byte = 0;
        (void)::read(done[0], &byte, 1);  // until the test is done, or gone
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);
    const PortListener found = findListener("127.0.0.1", port, ownProgram());
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.pid, child);
    EXPECT_EQ(found.program, ownProgram().string());
    EXPECT_TRUE(runs(found, ownProgram()));
    EXPECT_EQ(found.user, kNobody);
    EXPECT_EQ(found.account, std::to_string(kNobody));
    EXPECT_FALSE(sameUser(found));
    EXPECT_EQ(describeUser(found), "user 65534");
}

TEST(PortOwner, NobodyListening) {
    uint16_t port = 0;
    {
        Listener gone("127.0.0.1");
        port = gone.port;
    }
    // Another address of the same port is not where a connection to 127.0.0.1 goes.
    Listener elsewhere("127.0.0.2");
    const PortListener found = findListener("127.0.0.1", elsewhere.fd >= 0 ? elsewhere.port : port, ownProgram());
    EXPECT_FALSE(found.found);
    EXPECT_FALSE(runs(found, ownProgram()));
    EXPECT_EQ(describe(found), "nobody");
    EXPECT_FALSE(findListener("not an address", port).found);
}

}  // namespace
}  // namespace zelk::serve

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/serve/port_owner.h"

namespace zelk::serve {
namespace {

struct Best {
    int rank = 0;  // how surely a connection to the address reaches it; 0: not at all
    DWORD pid = 0;
};

// GetExtendedTcpTable(..., TCP_TABLE_OWNER_PID_LISTENER) of one address family: the listening
// sockets with the process that owns each. Asked again with the size it names while the table
// grows under it.
std::vector<char> listenerTable(ULONG family) {
    std::vector<char> table(16 << 10);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        const DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return table;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        table.resize(size + 4096);
    }
    return {};
}

// dwLocalPort holds the port in network order in its low 16 bits.
uint16_t portOf(DWORD localPort) { return ntohs(static_cast<u_short>(localPort & 0xffff)); }

void scanV4(const in_addr& to, uint16_t port, Best& best) {
    const std::vector<char> raw = listenerTable(AF_INET);
    if (raw.empty()) return;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (portOf(row.dwLocalPort) != port) continue;
        const int rank = row.dwLocalAddr == to.s_addr ? 3 : row.dwLocalAddr == INADDR_ANY ? 2 : 0;
        if (rank > best.rank) best = Best{rank, row.dwOwningPid};
    }
}

// An IPv4 target is looked for as ::ffff:a.b.c.d; a socket on [::] takes IPv4 connections
// unless it is IPv6 only, which the table does not say.
void scanV6(const in6_addr& to, bool toV4, uint16_t port, Best& best) {
    const std::vector<char> raw = listenerTable(AF_INET6);
    if (raw.empty()) return;
    static const unsigned char any[16] = {};
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (portOf(row.dwLocalPort) != port) continue;
        int rank = 0;
        if (std::memcmp(row.ucLocalAddr, to.s6_addr, 16) == 0) rank = 3;
        else if (std::memcmp(row.ucLocalAddr, any, 16) == 0) rank = toV4 ? 1 : 2;
        if (rank > best.rank) best = Best{rank, row.dwOwningPid};
    }
}

// QueryFullProcessImageNameW: the Win32 path of the process's program file.
std::string imagePath(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return win::narrow(path);
}

struct Account {
    std::string sid;  // empty when the token cannot be read
    std::optional<bool> elevated;
};

// The user and the elevation of a process's token: OpenProcessToken(TOKEN_QUERY), then
// GetTokenInformation(TokenUser) written by ConvertSidToStringSidW, and
// GetTokenInformation(TokenElevation). A token this process may not read says nothing.
Account accountOf(HANDLE process) {
    Account account;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return account;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) {
            account.sid = win::narrow(text);
            ::LocalFree(text);
        }
    }
    TOKEN_ELEVATION elevation{};
    DWORD got = 0;
    if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &got)) {
        account.elevated = elevation.TokenIsElevated != 0;
    }
    ::CloseHandle(token);
    return account;
}

// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), which any user may ask of any process but the
// protected ones: its program and its account.
void describeProcess(PortListener& listener) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(listener.pid));
    if (process == nullptr) return;
    listener.program = imagePath(process);
    const Account account = accountOf(process);
    listener.account = account.sid;
    listener.elevated = account.elevated;
    ::CloseHandle(process);
}

// The absolute, long form of a path (GetFullPathNameW, GetLongPathNameW), as image paths are.
std::wstring longFullPath(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    std::wstring longer(32768, L'\0');
    n = ::GetLongPathNameW(full.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
    if (n == 0 || n >= longer.size()) return full;
    longer.resize(n);
    return longer;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool underWine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace

PortListener findListener(const std::string& ip, uint16_t port, const std::filesystem::path&) {
    in6_addr to{};
    in_addr to4{};
    const bool toV4 = ::inet_pton(AF_INET, ip.c_str(), &to4) == 1;
    if (toV4) {
        to.s6_addr[10] = to.s6_addr[11] = 0xff;
        std::memcpy(&to.s6_addr[12], &to4, sizeof to4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &to) != 1) {
        return {};
    }
    Best best;
    if (toV4) scanV4(to4, port, best);
    scanV6(to, toV4, port, best);
    if (best.rank == 0) return {};
    PortListener listener;
    listener.found = true;
    listener.pid = best.pid;
    if (best.pid != 0) describeProcess(listener);
    listener.ownersHidden = best.pid == 0 && underWine();
    return listener;
}

bool runs(const PortListener& listener, const std::filesystem::path& program) {
    if (!listener.found || listener.program.empty()) return false;
    const std::wstring found = longFullPath(win::widen(listener.program));
    const std::wstring expected = longFullPath(program.wstring());
    return ::CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                                  static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

bool sameUser(const PortListener& listener) {
    static const Account own = accountOf(::GetCurrentProcess());
    return listener.found && !listener.account.empty() && listener.account == own.sid && listener.elevated && own.elevated &&
           *listener.elevated == *own.elevated;
}

std::string describeUser(const PortListener& listener) {
    if (listener.account.empty()) return "an unknown user";
    if (!listener.elevated) return listener.account;
    return listener.account + (*listener.elevated ? " (elevated)" : " (not elevated)");
}

std::string describe(const PortListener& listener) {
    if (!listener.found) return "nobody";
    if (listener.pid == 0) return "a program the system does not name";
    std::string text = "pid " + std::to_string(listener.pid);
    if (!listener.program.empty()) text += " (" + listener.program + ")";
    return text;
}

}  // namespace zelk::serve

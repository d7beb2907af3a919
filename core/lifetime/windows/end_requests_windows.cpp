// Windows' end requests: the console control events, and the process whose handle the starter
// passed down (its value in ZELK_PARENT_PROCESS), waited on by a thread of its own. The core
// runs hidden in a process group of its own, so a console's Ctrl+C only reaches a core started
// by hand from that console.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <utility>

#include "common/launch/process_launcher.h"
#include "common/log/log.h"
#include "core/lifetime/end_requests.h"

namespace zelk::lifetime {
namespace {

struct Watch {
    std::function<void(const std::string&)> onEnd;
    std::atomic<bool> asked{false};
    DWORD limitMs = 0;
    HANDLE done = nullptr;  // manual-reset event set by endDone
};

Watch& watch() {
    static Watch w;
    return w;
}

void requestEnd(const std::string& reason) {
    Watch& w = watch();
    if (w.asked.exchange(true)) {
        log::line("core: " + reason + " while ending; the end under way goes on");
        return;
    }
    // Off the caller's thread: the console's handler thread and the parent watch return at once.
    std::thread([reason] { watch().onEnd(reason); }).detach();
}

BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT: requestEnd("console Ctrl+C"); return TRUE;
    case CTRL_BREAK_EVENT: requestEnd("console Ctrl+Break"); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process once this returns: wait for the network to be in order.
        requestEnd(type == CTRL_CLOSE_EVENT ? "console close" : type == CTRL_LOGOFF_EVENT ? "log-off" : "shut-down");
        if (watch().done != nullptr) WaitForSingleObject(watch().done, watch().limitMs);
        return TRUE;
    default: return FALSE;
    }
}

// The starter's process handle named by the environment, when it is one this process holds.
HANDLE parentHandle() {
    wchar_t text[32] = {};
    const std::string ascii(launch::kParentProcessEnv);
    const std::wstring name(ascii.begin(), ascii.end());
    const DWORD n = GetEnvironmentVariableW(name.c_str(), text, 32);
    // Programs this core starts must not take it for theirs.
    SetEnvironmentVariableW(name.c_str(), nullptr);
    if (n == 0 || n >= 32) return nullptr;
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(text, &end, 10);
    if (end == text || *end != L'\0' || value == 0) return nullptr;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    // Only a process handle with the rights the starter gave is taken.
    if (GetProcessId(h) == 0) return nullptr;
    return h;
}

}  // namespace

void watchEndRequests(std::function<void(const std::string& reason)> onEnd, std::chrono::milliseconds limit) {
    Watch& w = watch();
    w.onEnd = std::move(onEnd);
    w.limitMs = static_cast<DWORD>(limit.count());
    w.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    if (HANDLE parent = parentHandle()) {
        std::thread([parent] {
            if (WaitForSingleObject(parent, INFINITE) == WAIT_OBJECT_0) requestEnd("the program that started it ended");
        }).detach();
    }
}

void endDone() {
    if (watch().done != nullptr) SetEvent(watch().done);
}

}  // namespace zelk::lifetime

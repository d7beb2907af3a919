#include "common/proc/windows/windows_command_runner.h"

#include <windows.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/base/strings.h"
#include "common/base/windows/wide_text.h"
#include "common/proc/windows_args.h"

namespace zelk::proc {
namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

std::string lastErrorText(const std::string& step) {
    const DWORD err = GetLastError();
    return step + ": " + std::system_category().message(static_cast<int>(err));
}

// The System32 path of a known tool, or "" when program is not one.
std::wstring systemToolPath(std::string_view program) {
    std::string name = toLowerAscii(program);
    if (endsWith(name, ".exe")) name.resize(name.size() - 4);
    const wchar_t* rel = nullptr;
    if (name == "netsh") rel = L"netsh.exe";
    else if (name == "route") rel = L"route.exe";
    else if (name == "powershell") rel = L"WindowsPowerShell\\v1.0\\powershell.exe";
    else if (name == "ipconfig") rel = L"ipconfig.exe";
    else if (name == "pnputil") rel = L"pnputil.exe";
    else if (name == "tasklist") rel = L"tasklist.exe";
    else if (name == "taskkill") rel = L"taskkill.exe";
    if (rel == nullptr) return {};
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(dir, n) + L"\\" + rel;
}

// The read end of the output pipe and what came through it. Shared with the reader thread so
// that, should a killed tool refuse to die (a process stuck in a driver call cannot be ended),
// the thread can be left behind without reading into freed memory.
struct PipeReader {
    Handle pipe;
    std::string output;
};

// Reads the pipe until every writer has closed it.
void readAll(const std::shared_ptr<PipeReader>& r) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(r->pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) r->output.append(buf, n);
}

// How long a killed tool gets to be gone. TerminateProcess only queues the kill; a process
// blocked inside a driver dies when that call returns, which may be never.
constexpr DWORD kKillWaitMs = 5000;

}  // namespace

Result<CommandOutput> WindowsCommandRunner::run(std::string_view program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    std::wstring appPath;
    if (program.find_first_of("\\/") != std::string_view::npos) {
        appPath = win::widen(program);
    } else {
        appPath = systemToolPath(program);
        if (appPath.empty()) return Error("start " + std::string(program) + ": not a known system tool", kStartFailed);
    }
    std::wstring cmdLine = win::widen(buildWindowsCommandLine(win::narrow(appPath), args));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto reader = std::make_shared<PipeReader>();
    Handle writeEnd;
    if (!CreatePipe(reader->pipe.out(), writeEnd.out(), &inherit, 0)) {
        return Error(lastErrorText("CreatePipe"), kStartFailed);
    }
    SetHandleInformation(reader->pipe.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return Error(lastErrorText("open NUL"), kStartFailed);

    // Only the two handles in this list reach the child, whatever else this process holds
    // open as inheritable.
    HANDLE inherited[2] = {writeEnd.get(), nul.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        return Error(lastErrorText("handle list"), kStartFailed);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = writeEnd.get();
    si.lpAttributeList = attrs;

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) {
        DeleteProcThreadAttributeList(attrs);
        return Error(lastErrorText("CreateJobObject"), kStartFailed);
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const std::string error = lastErrorText("job object limits");
        DeleteProcThreadAttributeList(attrs);
        return Error(error, kStartFailed);
    }

    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(appPath.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                            CREATE_UNICODE_ENVIRONMENT,
                                        nullptr, nullptr, &si.StartupInfo, &pi);
    const std::string startError = started ? "" : lastErrorText("start " + std::string(program));
    DeleteProcThreadAttributeList(attrs);
    if (!started) return Error(startError, kStartFailed);
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // The tool was created suspended: outside the job it would escape the kill on timeout (and
    // its children would outlive it holding the pipe), so it never runs a single instruction
    // unless it is in.
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const std::string error = lastErrorText("start " + std::string(program) + ": job object");
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), kKillWaitMs);
        return Error(error, kStartFailed);
    }
    ResumeThread(thread.get());
    writeEnd.reset();
    nul.reset();

    std::thread readerThread(readAll, reader);
    const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count()));
    if (waited != WAIT_OBJECT_0) {
        TerminateJobObject(job.get(), 1);
        TerminateProcess(process.get(), 1);
        const bool gone = WaitForSingleObject(process.get(), kKillWaitMs) == WAIT_OBJECT_0;
        // Closing the job ends whatever else of the tool's tree is still in it.
        job.reset();
        if (gone) {
            readerThread.join();
        } else {
            // A tool that survives its kill still holds the pipe's write end, so the read would
            // never end; the caller must not wait for it.
            readerThread.detach();
        }
        return Error(std::string(program) + " did not finish within " + std::to_string(timeout.count()) +
                         "ms and was killed",
                     kTimedOut);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Closing the job ends any child the tool left behind, which also closes the pipe.
    job.reset();
    readerThread.join();
    CommandOutput result;
    result.exitCode = static_cast<int>(code);
    result.output = win::narrow(win::widen(reader->output, CP_OEMCP));
    return result;
}

}  // namespace zelk::proc

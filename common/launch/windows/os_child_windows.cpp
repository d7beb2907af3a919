// Starting programs on Windows: CreateProcessW without a window, only the standard handles
// inherited, and every child put into one job object with kill-on-close. The job handle is
// never closed by hand: Windows closes it when the core ends, however it ends, and that ends
// every program still in the job. A child that is asked to end instead (ParentEnd::AskToEnd)
// stays out of the job and inherits a handle of this process to wait on. A child whose tree is
// ended with it (killTree) sits in a kill-on-close job of its own instead, closed with its
// handle; a child that outlives its starter (ParentEnd::Outlive) sits in no job at all. Its
// environment is the one its LaunchSpec chooses (environment_windows.cpp).

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "common/base/windows/wide_text.h"
#include "common/launch/os_child.h"
#include "common/launch/windows/environment_block.h"
#include "common/proc/windows_args.h"

namespace zelk::launch::detail {

struct OsChild {
    HANDLE process = nullptr;
    HANDLE job = nullptr;       // the child's own job (killTree), ended and closed with it
    bool outlive = false;       // never ended by the launcher
    HANDLE outRead = nullptr;   // read end of the output pipe when capturing (overlapped)
    HANDLE readDone = nullptr;  // signalled when the pending read has completed
    OVERLAPPED read{};
    bool readPending = false;
    char buf[65536];
    bool reaped = false;
};

namespace {

std::string systemText(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

void closeHandle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

// Ends the output: a read still pending is cancelled and waited for first, as it writes into
// the child's buffer until it completes.
void closeOutput(OsChild& c) {
    if (c.readPending) {
        DWORD got = 0;
        CancelIoEx(c.outRead, &c.read);
        GetOverlappedResult(c.outRead, &c.read, &got, TRUE);
        c.readPending = false;
    }
    closeHandle(c.outRead);
    closeHandle(c.readDone);
}

// An output pipe whose read end can be waited on beside the process handle. Anonymous pipes
// cannot do overlapped reads, so this is a named pipe of one instance under a name of its own,
// created by this process (FILE_FLAG_FIRST_PIPE_INSTANCE) and connected at once by the write
// end, which only the child inherits. Its default DACL gives other users no write access.
Status makeOutputPipe(HANDLE& readEnd, HANDLE& writeEnd) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\zelk-launch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    readEnd = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
                               nullptr);
    if (readEnd == INVALID_HANDLE_VALUE) {
        readEnd = nullptr;
        return Error("CreateNamedPipe: " + systemText(GetLastError()));
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    writeEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (writeEnd == INVALID_HANDLE_VALUE) {
        writeEnd = nullptr;
        const DWORD err = GetLastError();
        closeHandle(readEnd);
        return Error("open output pipe: " + systemText(err));
    }
    // The write end is connected already, which ConnectNamedPipe confirms at once.
    OVERLAPPED connect{};
    connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BOOL connected = connect.hEvent != nullptr && ConnectNamedPipe(readEnd, &connect);
    const DWORD err = GetLastError();
    if (!connected && err == ERROR_IO_PENDING) {
        DWORD ignored = 0;
        CancelIoEx(readEnd, &connect);
        GetOverlappedResult(readEnd, &connect, &ignored, TRUE);
    }
    closeHandle(connect.hEvent);
    if (!connected && err != ERROR_PIPE_CONNECTED) {
        closeHandle(readEnd);
        closeHandle(writeEnd);
        return Error("connect output pipe: " + systemText(err));
    }
    return {};
}

// A new job that ends every process in it when its last handle closes; nullptr on failure.
HANDLE newKillOnCloseJob() {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        const DWORD err = GetLastError();
        CloseHandle(j);
        SetLastError(err);
        return nullptr;
    }
    return j;
}

// The job every child joins; nullptr when it could not be made.
HANDLE killOnCloseJob() {
    static HANDLE job = newKillOnCloseJob();
    return job;
}

}  // namespace

void OsChildDeleter::operator()(OsChild* c) const {
    if (c == nullptr) return;
    if (!c->outlive) terminate(*c);
    closeOutput(*c);
    closeHandle(c->process);
    // Closing its own job ends whatever the child left behind in it.
    closeHandle(c->job);
    delete c;
}

Result<OsChildPtr> spawn(const LaunchSpec& launchSpec) {
    const std::wstring program = launchSpec.program.wstring();
    const std::string programText = win::narrow(program);
    std::wstring cmdLine = win::widen(proc::buildWindowsCommandLine(programText, launchSpec.args));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return Error("open NUL: " + systemText(GetLastError()));
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE readDone = nullptr;
    auto closeAll = [&] {
        closeHandle(nul);
        closeHandle(outRead);
        closeHandle(outWrite);
        closeHandle(readDone);
    };
    if (launchSpec.output == Output::Capture) {
        if (Status made = makeOutputPipe(outRead, outWrite); !made) {
            closeAll();
            return made.error();
        }
        readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (readDone == nullptr) {
            const DWORD err = GetLastError();
            closeAll();
            return Error("CreateEvent: " + systemText(err));
        }
    }

    // A child asked to end when this process ends waits on a handle of it that only lets it
    // wait and check what it is (SYNCHRONIZE, limited query); the handle's value reaches it
    // through its environment.
    const bool askToEnd = launchSpec.parentEnd == ParentEnd::AskToEnd;
    HANDLE self = nullptr;
    std::wstring parentEntry;
    if (askToEnd) {
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                             SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
            const DWORD err = GetLastError();
            closeAll();
            return Error("DuplicateHandle: " + systemText(err));
        }
        parentEntry = win::widen(kParentProcessEnv) + L"=" + std::to_wstring(reinterpret_cast<uintptr_t>(self));
    }
    // Only a child that inherits this environment as it is, and needs nothing added, gets none
    // of its own.
    const bool ownEnvironment = launchSpec.environment != Environment::Inherit || askToEnd;
    std::wstring environment;
    if (ownEnvironment) environment = environmentBlock(environmentEntries(launchSpec.environment), parentEntry);

    // Only the handles in this list reach the child, whatever else the core holds inheritable.
    HANDLE inherited[3] = {nul};
    DWORD inheritedCount = 1;
    if (outWrite != nullptr) inherited[inheritedCount++] = outWrite;
    if (self != nullptr) inherited[inheritedCount++] = self;
    const SIZE_T inheritedBytes = inheritedCount * sizeof(HANDLE);
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inheritedBytes, nullptr,
                                   nullptr)) {
        const DWORD err = GetLastError();
        closeAll();
        closeHandle(self);
        return Error("handle list: " + systemText(err));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // A program that outlives its starter is one the user sees (the app, the updater): its
    // first window shows as it asks. Every other one starts hidden.
    if (launchSpec.parentEnd != ParentEnd::Outlive) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    }
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = outWrite != nullptr ? outWrite : nul;
    si.StartupInfo.hStdError = outWrite != nullptr ? outWrite : nul;
    si.lpAttributeList = attrs;

    const std::wstring workDir = launchSpec.workDir.wstring();
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so not even its first instruction runs outside it.
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    // A new process group takes no Ctrl+C from a console the starter shares.
    if (launchSpec.ownProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
    if (ownEnvironment) flags |= CREATE_UNICODE_ENVIRONMENT;
    const BOOL ok = CreateProcessW(program.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, flags,
                                   ownEnvironment ? environment.data() : nullptr,
                                   workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi);
    const DWORD createErr = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    closeHandle(nul);
    closeHandle(outWrite);
    // The child has its own copy now; this one was only for it.
    closeHandle(self);
    if (!ok) {
        closeHandle(outRead);
        closeHandle(readDone);
        return Error("exec " + programText + ": " + systemText(createErr));
    }
    const bool outlive = launchSpec.parentEnd == ParentEnd::Outlive;
    const bool ownJobWanted = launchSpec.killTree && !outlive;
    const bool wantsJob = ownJobWanted || (!askToEnd && !outlive);
    HANDLE ownJob = ownJobWanted ? newKillOnCloseJob() : nullptr;
    const DWORD jobErr = ownJobWanted && ownJob == nullptr ? GetLastError() : ERROR_INVALID_HANDLE;
    HANDLE job = ownJobWanted ? ownJob : wantsJob ? killOnCloseJob() : nullptr;
    if (wantsJob && (job == nullptr || !AssignProcessToJobObject(job, pi.hProcess))) {
        const DWORD err = job == nullptr ? jobErr : GetLastError();
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        closeHandle(ownJob);
        closeHandle(outRead);
        closeHandle(readDone);
        return Error("exec " + programText + ": job object: " + systemText(err));
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    OsChildPtr child(new OsChild);
    child->process = pi.hProcess;
    child->job = ownJob;
    child->outlive = outlive;
    child->outRead = outRead;
    child->readDone = readDone;
    return child;
}

bool pump(OsChild& c, std::string& out, std::optional<std::chrono::milliseconds> limit) {
    if (c.outRead != nullptr && !c.readPending) {
        ResetEvent(c.readDone);
        c.read = OVERLAPPED{};
        c.read.hEvent = c.readDone;
        // Completed at once or pending, the result is taken below once the event is set.
        if (ReadFile(c.outRead, c.buf, sizeof c.buf, nullptr, &c.read) || GetLastError() == ERROR_IO_PENDING) {
            c.readPending = true;
        } else {
            closeOutput(c);  // ERROR_BROKEN_PIPE: every writer has closed it
        }
    }
    HANDLE waits[2];
    DWORD n = 0;
    // Once reaped the process handle stays signalled: from then on only the output is awaited.
    if (!c.reaped) waits[n++] = c.process;
    if (c.readPending) waits[n++] = c.readDone;
    if (n == 0) return false;
    WaitForMultipleObjects(n, waits, FALSE, limit ? static_cast<DWORD>(limit->count()) : INFINITE);
    if (c.readPending) {
        DWORD got = 0;
        if (GetOverlappedResult(c.outRead, &c.read, &got, FALSE)) {
            c.readPending = false;
            out.append(c.buf, got);
        } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
            c.readPending = false;
            closeOutput(c);
        }
    }
    return c.outRead != nullptr;
}

std::optional<OsExit> reap(OsChild& c) {
    if (WaitForSingleObject(c.process, 0) != WAIT_OBJECT_0) return std::nullopt;
    c.reaped = true;
    DWORD code = 0;
    GetExitCodeProcess(c.process, &code);
    OsExit e;
    e.code = static_cast<int64_t>(code);
    return e;
}

void terminate(OsChild& c) {
    if (c.reaped) return;
    // TerminateJobObject ends the child and everything it started that is still in its job.
    if (c.job != nullptr) TerminateJobObject(c.job, 1);
    if (c.process != nullptr) TerminateProcess(c.process, 1);
}

int64_t processId(const OsChild& c) { return static_cast<int64_t>(GetProcessId(c.process)); }

}  // namespace zelk::launch::detail

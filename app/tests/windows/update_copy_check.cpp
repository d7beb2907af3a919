// The updater's copy on Windows (wine's, in CI): made in the machine folder that the core's own
// code makes (ProgramData\ZelkVPN), in a folder of its own whose owner and access list are read
// back; while it is held, attempts to rename, write and delete the copy and to rename its folder;
// the held copy started by the launcher (it is this program, run with "--child"); and, once let
// go, removed as an old copy. One line per step for update_copy_wine.py to compare.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/services/update_service_copy.h"
#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "common/launch/process_launcher.h"
#include "core/config/protected_folder.h"

namespace {

using zelk::win::narrow;

void say(const std::string& key, const std::string& value) { std::printf("%s: %s\n", key.c_str(), value.c_str()); }

// The owner and DACL as SDDL, or the error.
std::string securityOf(const std::filesystem::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    LPWSTR text = nullptr;
    std::string out = "unreadable";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// "ok", or the Windows error code of the failed call.
std::string outcome(BOOL ok) { return ok ? "ok" : "error " + std::to_string(GetLastError()); }

std::string openForWriting(const std::filesystem::path& p) {
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return outcome(FALSE);
    CloseHandle(h);
    return "ok";
}

int child(const char* marker) {
    const auto self = zelk::win::executablePath();
    std::ofstream(marker) << (self ? zelk::fs::pathText(*self) : std::string("?"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
    const auto self = zelk::win::executablePath();
    if (!self) return 2;
    auto machine = zelk::config::protectedDataFolder();
    if (!machine) {
        say("machine", "error " + machine.error().message());
        return 1;
    }
    say("machine", zelk::fs::pathText(*machine));
    say("machine acl", securityOf(*machine));
    std::filesystem::path copyPath;
    {
        auto copy = zelk::app::UpdaterCopy::make(*machine, *self, "zelk-updater-1700000000000.exe");
        if (!copy) {
            say("copy", "error " + copy.error().message());
            return 1;
        }
        copyPath = copy->path();
        const std::filesystem::path folder = copyPath.parent_path();
        say("copy", zelk::fs::pathText(copyPath));
        say("folder acl", securityOf(folder));
        // While held: the copy can be neither changed nor moved, nor its folder.
        std::filesystem::path gone = copyPath;
        gone += L".gone";
        say("rename copy", outcome(MoveFileExW(copyPath.c_str(), gone.c_str(), 0)));
        say("write copy", openForWriting(copyPath));
        say("delete copy", outcome(DeleteFileW(copyPath.c_str())));
        std::filesystem::path folderGone = folder;
        folderGone += L".gone";
        say("rename folder", outcome(MoveFileExW(folder.c_str(), folderGone.c_str(), 0)));
        // Started while held, as the app starts it.
        const std::filesystem::path marker = *machine / "child-started.txt";
        zelk::launch::LaunchSpec spec;
        spec.program = copyPath;
        spec.args = {"--child", zelk::fs::pathText(marker)};
        auto started = zelk::launch::makeSystemLauncher()->start(spec);
        if (!started) {
            say("started", "error " + started.error().message());
        } else {
            const bool ended = (*started)->wait(std::chrono::seconds(60));
            say("started", ended ? "exit " + std::to_string((*started)->exitCode()) : "still running");
        }
        std::ifstream in(marker);
        say("child ran", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        in.close();
        DeleteFileW(marker.c_str());
    }
    // Let go of: an old copy, which the next start removes.
    for (const std::string& note : zelk::app::removeOldUpdaterCopies(*machine)) say("note", note);
    say("cleared", GetFileAttributesW(copyPath.parent_path().c_str()) == INVALID_FILE_ATTRIBUTES ? "yes" : "no");
    return 0;
}

// PowerShell is started by its absolute System32 path, never through the search path: the app
// runs elevated, and a "powershell.exe" in the working folder or on a user-writable PATH entry
// must not be run in its place.

#include <windows.h>

#include "app/services/platform.h"

namespace zelk::app::platform {

ProgramCommand powerShell() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    QString system32 = (n > 0 && n < MAX_PATH) ? QString::fromWCharArray(dir, int(n))
                                               : QStringLiteral("C:\\Windows\\System32");
    return {system32 + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe"), {}};
}

// A console program started from the GUI process would otherwise flash a console window.
void hideConsoleWindow(QProcess& process) {
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_HIDE;
    });
}

}  // namespace zelk::app::platform

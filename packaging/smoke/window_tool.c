/* window_tool.exe: what the wine smoke test of zelk_vpn.exe asks of a window by its title.
 *   find <title>        prints "visible=<0|1> client=<w>x<h>" of the top-level window, or fails
 *   close <title>       presses its close box (WM_CLOSE), as the user does
 *   endsession <title>  asks the window's program to end as Windows does at sign-out
 *                       (WM_QUERYENDSESSION, then WM_ENDSESSION to each of its top-level windows)
 * Exit code 0 on success, 1 when there is no such window. */

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

typedef struct Ending {
    DWORD process;
    UINT message;
    WPARAM wparam;
} Ending;

static BOOL CALLBACK send_to_process(HWND window, LPARAM param) {
    const Ending* e = (const Ending*)param;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == e->process) {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(window, e->message, e->wparam, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &result);
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: window_tool find|close|endsession <title>\n");
        return 2;
    }
    HWND window = FindWindowW(NULL, argv[2]);
    if (!window) {
        printf("no window\n");
        return 1;
    }
    if (wcscmp(argv[1], L"find") == 0) {
        RECT client;
        GetClientRect(window, &client);
        printf("visible=%d client=%ldx%ld\n", IsWindowVisible(window) ? 1 : 0, client.right - client.left,
               client.bottom - client.top);
        return 0;
    }
    if (wcscmp(argv[1], L"close") == 0) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (wcscmp(argv[1], L"endsession") == 0) {
        Ending e = {0, WM_QUERYENDSESSION, 0};
        GetWindowThreadProcessId(window, &e.process);
        EnumWindows(send_to_process, (LPARAM)&e);
        e.message = WM_ENDSESSION;
        e.wparam = TRUE;
        EnumWindows(send_to_process, (LPARAM)&e);
        return 0;
    }
    fprintf(stderr, "window_tool: unknown command\n");
    return 2;
}

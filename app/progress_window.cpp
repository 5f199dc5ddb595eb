#include "app/progress_window.h"

#include "app/messages.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/terminal_ui.h"
#include "resources/dialog_template.h"
#include "ui/window_system.h"

namespace {

constexpr u32 WINDOW_POLL_MS = 100;
// The thread publishes its handle within moments; one that has not after five
// seconds never will (no template, or the dialog could not be created).
constexpr int WINDOW_POLLS = 50;

// Written once by the window thread and read by the main thread. It outlives both
// waits: a thread that is late still has somewhere to write.
std::atomic<WindowHandle> g_hWndProgress{0};

}  // namespace

WindowOrigin CentredOrigin(int screenWidth, int screenHeight, int windowWidth, int windowHeight) {
    return {screenWidth / 2 - windowWidth / 2, screenHeight / 2 - windowHeight / 2};
}

bool ProgressDialogProc(WindowHandle hDlg, u32 message, std::uintptr_t wParam,
                        std::intptr_t lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            WsRect rect{};
            WsGetWindowRect(hDlg, &rect);
            WindowOrigin at =
                CentredOrigin(WsGetSystemMetrics(SM_CXSCREEN), WsGetSystemMetrics(SM_CYSCREEN),
                              rect.right - rect.left, rect.bottom - rect.top);
            WsSetWindowPos(hDlg, HWND_TOPMOST, at.x, at.y, 0, 0, SWP_NOSIZE);
            WsSetThreadPriority(THREAD_PRIORITY_NORMAL);
            WsShowWindow(hDlg, SW_SHOW);
            WsUpdateWindow(hDlg);
            return true;
        }
        case WM_IMG_PROGRESS:
            WsSendDlgItemMessage(hDlg, IDC_PROGRESS, PBM_SETPOS, wParam, 0);
            return true;
        case WM_IMG_STATUS:
            WsSetDlgItemText(hDlg, IDC_STATUS, reinterpret_cast<const wchar_t*>(lParam));
            return true;
        case WM_IMG_STATUS2:
            WsSetDlgItemText(hDlg, IDC_MESSAGE, reinterpret_cast<const wchar_t*>(lParam));
            return true;
        case WM_IMG_DONE:
            WsEndDialog(hDlg, 1);
            return true;
        case WM_CLOSE:
            WsEndDialog(hDlg, static_cast<std::intptr_t>(wParam));
            return true;
        default:
            return false;
    }
}

void ProgressWindowThread(std::atomic<WindowHandle>* phWndProgress) {
    InitCommonControlsRecord controls{sizeof(InitCommonControlsRecord), ICC_PROGRESS_CLASS};
    WsInitCommonControls(&controls);
    u32 size = 0;
    const u8* dialogTemplate = LoadDialogTemplate(IDD_PROGRESS, &size);
    WindowHandle dialog = WsCreateDialogIndirect(dialogTemplate, size, 0, ProgressDialogProc);
    if (dialog != 0)
        phWndProgress->store(dialog);
    // No dialog-keyboard handling: Tab, Enter and Escape do nothing to the window.
    WsMessage message;
    while (WsGetMessage(&message)) {
        WsTranslateMessage(&message);
        WsDispatchMessage(&message);
    }
}

WindowHandle StartProgressWindow() {
    // The dialog template is built into this one binary.
    if (!Host().ui.OpenTerminal())
        return 0;
    g_hWndProgress.store(0);
    auto thread = [](void* handle) {
        ProgressWindowThread(static_cast<std::atomic<WindowHandle>*>(handle));
    };
    if (!Host().ui.StartThread(thread, &g_hWndProgress))
        return 0;
    for (int polls = 0; g_hWndProgress.load() == 0; ++polls) {
        if (polls == WINDOW_POLLS)
            return 0;
        Host().clock.Sleep(WINDOW_POLL_MS);
    }
    return g_hWndProgress.load();
}

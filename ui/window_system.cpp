// Dialogs made from templates, their static text and progress-bar controls, and
// where top-level windows stand on the screen and in the stacking order.
#include "ui/window_system.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>

#include "ui/window_state.h"

namespace ws {

// Never destroyed: the window thread may still be waiting in it while the process
// exits.
System& Sys() {
    static System* system = new System;
    return *system;
}

Window* FindLocked(WindowHandle handle) {
    auto it = Sys().windows.find(handle);
    return it == Sys().windows.end() ? nullptr : it->second.get();
}

WindowHandle NewWindowLocked(std::unique_ptr<Window> w) {
    System& s = Sys();
    WindowHandle handle = s.nextHandle++;
    w->handle = handle;
    w->thread = CurrentQueueLocked();
    bool topLevel = w->parent == 0;
    bool topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
    s.windows[handle] = std::move(w);
    if (topLevel) {
        // A new window goes on top of its band: above the others, below every
        // topmost window unless it is topmost itself.
        auto at = s.zorder.end();
        if (!topmost) {
            at = s.zorder.begin();
            while (at != s.zorder.end() && (FindLocked(*at)->exStyle & WS_EX_TOPMOST) == 0) ++at;
        }
        s.zorder.insert(at, handle);
    }
    return handle;
}

void DestroyWindowLocked(WindowHandle handle) {
    System& s = Sys();
    std::vector<WindowHandle> doomed;
    for (const auto& [h, w] : s.windows)
        if (h == handle || w->parent == handle)
            doomed.push_back(h);
    for (WindowHandle h : doomed) s.windows.erase(h);
    std::erase(s.zorder, handle);
}

std::intptr_t ControlMessageLocked(Window* w, const WsMessage& m) {
    if (m.message == WM_SETTEXT) {
        const auto* text = reinterpret_cast<const wchar_t*>(m.lParam);
        w->text = text != nullptr ? text : L"";
        RepaintLocked();
        return 1;
    }
    if (w->kind == WindowKind::Progress && m.message == PBM_SETPOS) {
        int old = w->position;
        std::uintptr_t pos = m.wParam;
        w->position =
            pos > static_cast<std::uintptr_t>(FULL_RANGE) ? FULL_RANGE : static_cast<int>(pos);
        RepaintLocked();
        return old;
    }
    if (w->kind == WindowKind::Progress && m.message == PBM_GETPOS)
        return w->position;
    return 0;
}

}  // namespace ws

using namespace ws;

bool WsInitCommonControls(const InitCommonControlsRecord* record) {
    if (record == nullptr || record->dwSize != sizeof(InitCommonControlsRecord))
        return false;
    System& s = Sys();
    Lock lock(s.lock);
    if ((record->dwICC & ICC_PROGRESS_CLASS) != 0)
        s.progressClass = true;
    return true;
}

WindowHandle WsCreateDialogIndirect(const u8* bytes, u32 size, WindowHandle owner,
                                    WsDialogProc proc) {
    DialogTemplate dt;
    if (!ParseDialogTemplate(bytes, size, &dt))
        return 0;
    System& s = Sys();
    Lock lock(s.lock);
    if (s.screen == ScreenKind::None || s.closed)
        return 0;
    // Every control's class must be known before anything is created.
    for (const DialogItemTemplate& item : dt.items) {
        bool isStatic = item.wClassAtom == CLASS_ATOM_STATIC ||
                        (item.wClassAtom == 0 && wcscasecmp(item.szClass.c_str(), L"static") == 0);
        bool isProgress =
            item.wClassAtom == 0 && wcscasecmp(item.szClass.c_str(), PROGRESS_CLASS) == 0;
        if (!isStatic && !(isProgress && s.progressClass))
            return 0;
    }
    auto dialog = std::make_unique<Window>();
    dialog->kind = WindowKind::Dialog;
    dialog->owner = owner;
    dialog->style = dt.dwStyle;
    dialog->exStyle = dt.dwExStyle & ~WS_EX_TOPMOST;
    dialog->text = dt.szCaption;
    dialog->proc = proc;
    int width = CellX(dt.cx) + 2;
    int height = CellY(dt.cy) + ((dt.dwStyle & WS_CAPTION) == WS_CAPTION ? 3 : 2);
    int x = CellX(dt.x);
    int y = CellY(dt.y);
    if ((dt.dwStyle & DS_CENTER) != 0) {
        x = s.cols / 2 - width / 2;
        y = s.rows / 2 - height / 2;
    }
    dialog->rect = {x, y, x + width, y + height};
    WindowHandle handle = NewWindowLocked(std::move(dialog));
    for (const DialogItemTemplate& item : dt.items) {
        auto control = std::make_unique<Window>();
        control->kind =
            item.wClassAtom == CLASS_ATOM_STATIC || wcscasecmp(item.szClass.c_str(), L"static") == 0
                ? WindowKind::Static
                : WindowKind::Progress;
        control->parent = handle;
        control->id = item.wId;
        control->style = item.dwStyle;
        control->exStyle = item.dwExStyle;
        control->text = item.szText;
        control->visible = (item.dwStyle & WS_VISIBLE) != 0;
        control->rect = {CellX(item.x), CellY(item.y), CellX(item.x + item.cx),
                         CellY(item.y + item.cy)};
        NewWindowLocked(std::move(control));
    }
    lock.unlock();
    if (proc != nullptr)
        proc(handle, WM_INITDIALOG, 0, 0);
    if ((dt.dwStyle & WS_VISIBLE) != 0)
        WsShowWindow(handle, SW_SHOW);
    return handle;
}

bool WsIsWindow(WindowHandle window) {
    System& s = Sys();
    Lock lock(s.lock);
    return FindLocked(window) != nullptr;
}

bool WsIsWindowVisible(WindowHandle window) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr || !w->visible)
        return false;
    Window* parent = w->parent != 0 ? FindLocked(w->parent) : nullptr;
    return w->parent == 0 || (parent != nullptr && parent->visible);
}

bool WsGetWindowRect(WindowHandle window, WsRect* rect) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return false;
    *rect = ScreenRectLocked(*w);
    return true;
}

u32 WsGetWindowExStyle(WindowHandle window) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    return w != nullptr ? w->exStyle : 0;
}

bool WsSetWindowPos(WindowHandle window, WindowHandle insertAfter, int x, int y, int cx, int cy,
                    u32 flags) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return false;
    int width = w->rect.right - w->rect.left;
    int height = w->rect.bottom - w->rect.top;
    if ((flags & SWP_NOMOVE) == 0) {
        w->rect.left = x;
        w->rect.top = y;
    }
    if ((flags & SWP_NOSIZE) == 0) {
        width = cx;
        height = cy;
    }
    w->rect.right = w->rect.left + width;
    w->rect.bottom = w->rect.top + height;
    if ((flags & SWP_NOZORDER) == 0 && w->parent == 0) {
        if (insertAfter == HWND_TOPMOST)
            w->exStyle |= WS_EX_TOPMOST;
        if (insertAfter == HWND_TOPMOST || insertAfter == HWND_TOP) {
            std::erase(s.zorder, window);
            auto at = s.zorder.end();
            if ((w->exStyle & WS_EX_TOPMOST) == 0) {
                at = s.zorder.begin();
                while (at != s.zorder.end() && (FindLocked(*at)->exStyle & WS_EX_TOPMOST) == 0)
                    ++at;
            }
            s.zorder.insert(at, window);
        }
    }
    RepaintLocked();
    return true;
}

bool WsShowWindow(WindowHandle window, int command) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return false;
    bool was = w->visible;
    w->visible = command != SW_HIDE && !w->ended;
    RepaintLocked();
    return was;
}

bool WsUpdateWindow(WindowHandle window) {
    System& s = Sys();
    Lock lock(s.lock);
    if (FindLocked(window) == nullptr)
        return false;
    RepaintLocked();
    return true;
}

WindowHandle WsGetDlgItem(WindowHandle dialog, int id) {
    System& s = Sys();
    Lock lock(s.lock);
    for (const auto& [handle, w] : s.windows)
        if (w->parent == dialog && w->id == id)
            return handle;
    return 0;
}

bool WsSetDlgItemText(WindowHandle dialog, int id, const wchar_t* text) {
    WindowHandle control = WsGetDlgItem(dialog, id);
    return control != 0 &&
           WsSendMessage(control, WM_SETTEXT, 0, reinterpret_cast<std::intptr_t>(text)) != 0;
}

int WsGetWindowText(WindowHandle window, wchar_t* buffer, int count) {
    if (buffer == nullptr || count <= 0)
        return 0;
    buffer[0] = 0;
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return 0;
    int n = std::min(static_cast<int>(w->text.size()), count - 1);
    for (int i = 0; i < n; ++i) buffer[i] = w->text[static_cast<size_t>(i)];
    buffer[n] = 0;
    return n;
}

std::intptr_t WsSendDlgItemMessage(WindowHandle dialog, int id, u32 message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
    WindowHandle control = WsGetDlgItem(dialog, id);
    return control != 0 ? WsSendMessage(control, message, wParam, lParam) : 0;
}

bool WsEndDialog(WindowHandle dialog, std::intptr_t /*result*/) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(dialog);
    if (w == nullptr || w->kind != WindowKind::Dialog)
        return false;
    // A modeless dialog's result has no one to go to.
    w->ended = true;
    w->visible = false;
    RepaintLocked();
    return true;
}

bool WsSetThreadPriority(int level) {
    if (level < 0 || level > 7)
        return false;
    // Level 3 is the nice value every thread starts with; each level is 5 steps.
    int nice = (level - THREAD_PRIORITY_NORMAL) * 5;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0;
}

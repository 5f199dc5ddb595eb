// Modal message boxes: a box is a top-level window of its own, above every other,
// answered by its keys while the thread that runs it waits in its own message loop.
#include "ui/window_state.h"

namespace ws {

namespace {

BoxAnswer ButtonAnswer(BoxButtons buttons, int index) {
    return buttons == BoxButtons::OkCancel && index == 1 ? BoxAnswer::Cancel : BoxAnswer::Ok;
}

// Escape, and closing the box, answer as its last button does.
BoxAnswer CloseAnswer(BoxButtons buttons) {
    return buttons == BoxButtons::OkCancel ? BoxAnswer::Cancel : BoxAnswer::Ok;
}

std::intptr_t BoxKeyLocked(Window* box, u32 vk, bool shift) {
    int n = static_cast<int>(BoxButtonLabels(box->buttons).size());
    switch (vk) {
        case VK_TAB:
            box->focus = (box->focus + (shift ? n - 1 : 1)) % n;
            break;
        case VK_RIGHT:
        case VK_DOWN:
            box->focus = (box->focus + 1) % n;
            break;
        case VK_LEFT:
        case VK_UP:
            box->focus = (box->focus + n - 1) % n;
            break;
        case VK_RETURN:
            box->answer = ButtonAnswer(box->buttons, box->focus);
            box->answered = true;
            break;
        case VK_ESCAPE:
            box->answer = CloseAnswer(box->buttons);
            box->answered = true;
            break;
        default:
            return 0;
    }
    RepaintLocked();
    return 1;
}

}  // namespace

std::intptr_t BoxMessageLocked(Window* box, const WsMessage& m) {
    if (m.message == WM_KEYDOWN)
        return BoxKeyLocked(box, static_cast<u32>(m.wParam),
                            (static_cast<u32>(m.lParam) & WS_KEY_SHIFT) != 0);
    if (m.message == WM_CLOSE) {
        box->answer = CloseAnswer(box->buttons);
        box->answered = true;
        return 1;
    }
    return 0;
}

BoxAnswer RunMessageBoxHere(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                            BoxButtons buttons) {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.screen == ScreenKind::None || s.closed)
        return BoxAnswer::None;
    auto box = std::make_unique<Window>();
    box->kind = WindowKind::MessageBox;
    box->owner = owner;
    box->text = text != nullptr ? text : L"";
    box->title = title != nullptr ? title : L"";
    box->buttons = buttons;
    box->exStyle = WS_EX_TOPMOST;
    box->visible = true;
    WindowHandle handle = NewWindowLocked(std::move(box));
    // Keys typed before the box appeared must not answer it.
    if (s.screen == ScreenKind::Terminal)
        TerminalFlushInput();
    RepaintLocked();
    lock.unlock();

    BoxAnswer answer = BoxAnswer::None;
    for (;;) {
        WsMessage m;
        Next next = NextMessage(&m, true, true);
        if (next == Next::InputEnded)
            break;
        if (next == Next::Quit) {
            // The loop around this one must still see its quit.
            WsPostQuitMessage();
            break;
        }
        WsTranslateMessage(&m);
        WsDispatchMessage(&m);
        lock.lock();
        Window* w = FindLocked(handle);
        bool done = w == nullptr || w->answered;
        if (w != nullptr)
            answer = w->answer;
        lock.unlock();
        if (done)
            break;
    }
    lock.lock();
    DestroyWindowLocked(handle);
    RepaintLocked();
    return answer;
}

}  // namespace ws

using namespace ws;

BoxAnswer WsMessageBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                       BoxButtons buttons) {
    {
        System& s = Sys();
        Lock lock(s.lock);
        Window* w = owner != 0 ? FindLocked(owner) : nullptr;
        if (w != nullptr && w->thread != ThisThreadQueue()) {
            BoxRequest request{text, title, buttons};
            lock.unlock();
            return static_cast<BoxAnswer>(WsSendMessage(owner, WM_RUN_MESSAGE_BOX, 0,
                                                        reinterpret_cast<std::intptr_t>(&request)));
        }
    }
    // A box over a calling program's window, or over none: drawn by this thread.
    if (!WsOpenScreen())
        return BoxAnswer::None;
    return RunMessageBoxHere(owner, text, title, buttons);
}

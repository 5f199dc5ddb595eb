// The screen: the controlling terminal or the tests' headless grid, the repaint of
// every shown window, and the console text held while a window owns the terminal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ui/window_state.h"

namespace ws {

namespace {

// While a terminal is the screen, callers give it back first, so that this text lands on the
// ordinary console and not in the window picture.
void ReleaseHeldLocked() {
    System& s = Sys();
    if (s.held.empty())
        return;
    if (s.screen == ScreenKind::Headless) {
        s.released += s.held;
    } else {
        fwrite(s.held.data(), 1, s.held.size(), stdout);
        fflush(stdout);
    }
    s.held.clear();
}

bool AnyVisibleLocked(const System& s) {
    for (WindowHandle h : s.zorder) {
        auto it = s.windows.find(h);
        if (it != s.windows.end() && it->second->visible)
            return true;
    }
    return false;
}

void ReleaseTerminalAtExit() {
    System& s = Sys();
    // Another thread may be drawing this very moment; wait for it a little, but
    // never for ever: a thread stopped while holding the lock would never let go.
    Lock lock(s.lock, std::try_to_lock);
    // 200 tries of 10 milliseconds each make about two seconds at most.
    for (int tries = 0; !lock.owns_lock() && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    if (!lock.owns_lock()) {
        // The window system cannot be asked: the terminal goes back without it.
        TerminalRestoreConsole();
        return;
    }
    if (s.screen == ScreenKind::Terminal && s.owned)
        TerminalRelease();
    s.owned = false;
    // From here on RepaintLocked draws nothing and WsOpenScreen refuses, so a thread still running
    // cannot take the terminal again during exit.
    s.closed = true;
    ReleaseHeldLocked();
}

}  // namespace

// A window centred on the screen stays centred; the old picture is thrown away.
void ScreenResizedLocked(System& s, int cols, int rows) {
    // Old and new size are halved separately, as in the centring of boxes: going from 80 to 101
    // columns moves windows by 50 - 40 = 10. Controls need no change, since their rectangles are
    // relative to their dialog.
    int dx = cols / 2 - s.cols / 2;
    int dy = rows / 2 - s.rows / 2;
    for (WindowHandle h : s.zorder) {
        Window* w = FindLocked(h);
        if (w == nullptr)
            continue;
        w->rect = {w->rect.left + dx, w->rect.top + dy, w->rect.right + dx, w->rect.bottom + dy};
    }
    // The grid keeps its old length here, so the caller must rebuild it, as RepaintLocked does,
    // before anything is drawn or read by the new size.
    s.cols = cols;
    s.rows = rows;
    if (s.screen == ScreenKind::Terminal)
        TerminalRedrawAll();
}

bool OpenTerminalLocked(System& s) {
    if (!TerminalOpen())
        return false;
    s.screen = ScreenKind::Terminal;
    // Starting from 0 by 0 makes the first size count as a resize: on 80 by 24, windows that
    // already exist move by 40 columns and 12 rows.
    s.cols = 0;
    s.rows = 0;
    int cols = 0;
    int rows = 0;
    if (TerminalNewSize(s.cols, s.rows, &cols, &rows)) {
        ScreenResizedLocked(s, cols, rows);
    } else {
        TerminalLibrarySize(&s.cols, &s.rows);
    }
    s.grid.assign(static_cast<size_t>(s.cols) * static_cast<size_t>(s.rows), {L' ', 0});
    // The screen can be opened more than once in a process, but the exit handler must be
    // registered just once. The caller's lock guards the flag.
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(ReleaseTerminalAtExit);
    }
    return true;
}

// The window on top has the focus.
WindowHandle FocusWindowLocked(const System& s) {
    for (auto it = s.zorder.rbegin(); it != s.zorder.rend(); ++it) {
        auto found = s.windows.find(*it);
        if (found != s.windows.end() && found->second->visible)
            return *it;
    }
    return 0;
}

// The thread of the window with the focus reads the keyboard.
bool HasFocusLocked(const System& s, const ThreadQueue* queue) {
    auto found = s.windows.find(FocusWindowLocked(s));
    // With no window shown the handle is 0, which matches no entry, so no thread has the focus.
    return found != s.windows.end() && found->second->thread == queue;
}

void RepaintLocked() {
    System& s = Sys();
    if (s.screen == ScreenKind::None || s.closed)
        return;
    // The picture is built anew from blanks; drawing from the bottom up lets higher windows cover
    // lower ones.
    s.grid.assign(static_cast<size_t>(s.cols) * static_cast<size_t>(s.rows), {L' ', 0});
    for (WindowHandle h : s.zorder) {
        Window* w = FindLocked(h);
        if (w == nullptr || !w->visible)
            continue;
        if (w->kind == WindowKind::MessageBox)
            DrawBoxLocked(s, w);
        else
            DrawDialogLocked(s, *w);
    }
    bool shown = AnyVisibleLocked(s);
    if (s.screen == ScreenKind::Terminal) {
        if (shown) {
            // The console was in use until now, so what the terminal library believes is on the
            // screen no longer holds and everything must be sent.
            if (!s.owned)
                TerminalRedrawAll();
            TerminalShow(s.grid.data(), s.cols, s.rows);
        } else if (s.owned) {
            TerminalRelease();
        }
    }
    bool wasOwned = s.owned;
    s.owned = shown;
    // Comes after TerminalRelease, and only when the last shown window has gone; until then the
    // text stays held.
    if (wasOwned && !shown)
        ReleaseHeldLocked();
    Window* focus = FindLocked(FocusWindowLocked(s));
    const ThreadQueue* focusThread = focus != nullptr ? focus->thread : nullptr;
    if (focusThread != s.focusThread) {
        // The keyboard changes hands: the new reader must start reading now.
        s.focusThread = focusThread;
        // All threads are woken, because the former reader must also leave its wait to stop
        // watching the keyboard.
        WakeAllLocked();
    }
}

}  // namespace ws

using namespace ws;

// ---- The screen ------------------------------------------------------------------

bool WsOpenScreen() {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.closed)
        return false;
    // An open screen of either kind is kept, so repeated calls succeed without effect.
    if (s.screen != ScreenKind::None)
        return true;
    return OpenTerminalLocked(s);
}

void WsOpenHeadless(int cols, int rows) {
    System& s = Sys();
    Lock lock(s.lock);
    s.screen = ScreenKind::Headless;
    s.cols = cols;
    s.rows = rows;
    s.grid.assign(static_cast<size_t>(cols) * static_cast<size_t>(rows), {L' ', 0});
}

void WsResizeHeadless(int cols, int rows) {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.screen != ScreenKind::Headless)
        return;
    // Moves the windows and sets the new size; the repaint that follows gives the grid its
    // matching length.
    ScreenResizedLocked(s, cols, rows);
    RepaintLocked();
}

void WsCloseHeadless() {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.screen != ScreenKind::Headless)
        return;
    s.windows.clear();
    s.zorder.clear();
    // The queues belong to their threads and stay registered; only their contents are dropped.
    // Senders still waiting are released with the result 0.
    for (ThreadQueue* queue : s.queues) {
        queue->posted.clear();
        for (SentMessage* sent : queue->sent) sent->done = true;
        queue->sent.clear();
        queue->quit = false;
    }
    s.sentDone.notify_all();
    s.screen = ScreenKind::None;
    s.cols = 0;
    s.rows = 0;
    s.grid.clear();
    s.owned = false;
    s.focusThread = nullptr;
    s.inputEnded = false;
    // Held text is discarded here and not passed on to the released text.
    s.held.clear();
    s.released.clear();
    s.keys.clear();
    s.keysEnd = false;
    s.progressClass = false;
}

std::vector<std::wstring> WsScreenText() {
    System& s = Sys();
    Lock lock(s.lock);
    std::vector<std::wstring> lines;
    // One string per row, each exactly as wide as the screen, with trailing blanks kept.
    for (int y = 0; y < s.rows; ++y) {
        std::wstring line;
        for (int x = 0; x < s.cols; ++x)
            line += s.grid[static_cast<size_t>(y) * static_cast<size_t>(s.cols) +
                           static_cast<size_t>(x)]
                        .ch;
        lines.push_back(line);
    }
    return lines;
}

void WsQueueKeys(const std::vector<u32>& virtualKeys, bool thenEnd) {
    System& s = Sys();
    Lock lock(s.lock);
    // Keys are added behind any that are still unread.
    s.keys.insert(s.keys.end(), virtualKeys.begin(), virtualKeys.end());
    if (thenEnd)
        s.keysEnd = true;
    // In headless mode a waiting thread watches only its pipe, so it would not notice new keys or
    // the end without this.
    WakeAllLocked();
}

std::string WsTakeReleasedConsoleText() {
    System& s = Sys();
    Lock lock(s.lock);
    std::string text;
    // The swap leaves the stored text empty, so each piece is handed out once.
    text.swap(s.released);
    return text;
}

void WsWriteConsole(const char* bytes, std::size_t count) {
    System& s = Sys();
    Lock lock(s.lock);
    // Writing at once would spoil the window picture. Check and write happen under one lock, so no
    // window can take the terminal in between.
    if (s.owned) {
        s.held.append(bytes, count);
        return;
    }
    fwrite(bytes, 1, count, stdout);
    fflush(stdout);
}

int WsGetSystemMetrics(int index) {
    System& s = Sys();
    Lock lock(s.lock);
    if (index == SM_CXSCREEN)
        return s.cols;
    if (index == SM_CYSCREEN)
        return s.rows;
    // Any other index gives 0, as do both sizes while no screen is open.
    return 0;
}

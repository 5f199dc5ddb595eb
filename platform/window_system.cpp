/*
 * Keeps dialogs, their controls and message boxes in one shared state, paints them into a grid of
 * character cells and, on a real terminal, copies that grid out through ncurses. Each thread that
 * uses messages has a queue: NextMessage takes sent messages, posted ones and keys from it in that
 * order, and Deliver runs a dialog's procedure or changes a control. One mutex guards the state
 * and is let go before a dialog procedure runs, so the procedure may call back in. A screen has to
 * be opened before a dialog or box can be made. While a window is showing, console text is held,
 * and it is written out once none is.
 */
#include "platform/window_system.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"

#if VODRA_HAVE_CURSES
// Has to be defined before curses.h is included, or the wide-character calls used below, such as
// wget_wch and mvwadd_wch, may not be declared.
#define NCURSES_WIDECHAR 1
// The function forms only: the macro forms of erase(), clear() and the like would
// take over member calls of the standard containers.
#define NCURSES_NOMACROS 1
#include <curses.h>
#endif

namespace {

// ---- Records -----------------------------------------------------------------

enum class WindowKind { Dialog, Static, Progress, MessageBox };

struct ThreadQueue;

// One record serves dialogs, controls and boxes; fields that a kind does not use keep their
// defaults. The map in System owns it, so a pointer to it is good only while the lock is held:
// once the lock is let go, another call may destroy the window.
struct Window {
    WindowHandle handle = 0;
    WindowKind kind = WindowKind::Dialog;
    WindowHandle parent = 0;  // the dialog of a control
    WindowHandle owner = 0;
    // The queue of the thread that created the window, where its messages go. Not owned:
    // ReleaseQueue destroys a thread's windows before it deletes the queue, so this does not
    // dangle.
    ThreadQueue* thread = nullptr;
    int id = 0;
    u32 style = 0;
    u32 exStyle = 0;
    WsRect rect{};  // screen cells; for a control, cells of its dialog's client area
    std::wstring text;
    bool visible = false;
    WsDialogProc proc = nullptr;
    // Set by WsEndDialog. The record stays in the map, so the handle still names a window, but
    // Deliver no longer calls the procedure and WsShowWindow cannot show it again.
    bool ended = false;
    int position = 0;  // progress bar, 0..100
    // Message box.
    std::wstring title;
    u32 boxType = 0;
    int focus = 0;  // the button that Enter presses
    int answer = 0;
    // Ends the loop in RunMessageBoxHere. It is separate from the answer, which stays 0 until a
    // button is chosen.
    bool answered = false;
};

// Lives on the sender's stack in WsSendMessage, and the queue holds just a pointer to it. The
// sender cannot return before done is set, so whoever takes the entry off a queue must set done
// under the lock and notify sentDone, and must not touch the entry after letting the lock go.
struct SentMessage {
    WsMessage message;
    std::intptr_t result = 0;
    bool done = false;
};

struct ThreadQueue {
    std::deque<WsMessage> posted;
    std::deque<SentMessage*> sent;
    // A flag and not an entry in posted, so that waiting messages are handled first; two quits
    // asked for before the loop looks count as one.
    bool quit = false;
    // Both ends of a pipe that ends the thread's poll. They stay -1 if the pipe could not be made,
    // and WaitForWake then falls back to a timeout.
    int wakeRead = -1;
    int wakeWrite = -1;
};

// None means that no dialog or box can be created. Headless paints into the grid alone and takes
// its keys from a script, with no terminal touched.
enum class ScreenKind { None, Terminal, Headless };

enum : u8 { ATTR_REVERSE = 1, ATTR_BOLD = 2 };

struct Cell {
    wchar_t ch;
    u8 attr;
};

// Characters of the grid that the terminal draws with its line-drawing set.
constexpr wchar_t BOX_H = L'\x2500';
constexpr wchar_t BOX_V = L'\x2502';
constexpr wchar_t BOX_TL = L'\x250C';
constexpr wchar_t BOX_TR = L'\x2510';
constexpr wchar_t BOX_BL = L'\x2514';
constexpr wchar_t BOX_BR = L'\x2518';
constexpr wchar_t BAR_FULL = L'\x2588';
constexpr wchar_t BAR_EMPTY = L'\x2591';

constexpr u32 WM_RUN_MESSAGE_BOX = 0x7F01;  // the window system's own, never seen by procedures
// Handles count up from here and are not used again, even after WsCloseHeadless, so a stale handle
// finds nothing instead of a newer window. Since 0 is never given out, it can stand for "no
// window".
constexpr WindowHandle FIRST_HANDLE = 0x10000;
constexpr int FULL_RANGE = 100;
constexpr int BUTTON_WIDTH = 10;
constexpr int BUTTON_GAP = 2;
constexpr int BOX_TEXT_WIDTH = 60;
// How often the thread that reads the keyboard looks at the terminal's size.
constexpr int RESIZE_POLL_MS = 250;

// What WM_RUN_MESSAGE_BOX points at. The record and its strings belong to the caller of
// WsMessageBox, who waits in WsSendMessage until the box is closed, so plain pointers are enough.
struct BoxRequest {
    const wchar_t* text;
    const wchar_t* title;
    u32 type;
};

// Functions with names ending in Locked expect the caller to hold the lock, while the Ws functions
// that use this state take it themselves. The mutex is not recursive, so calling such a Ws
// function with the lock held would hang the thread.
struct System {
    // Guards everything below and every ncurses call.
    std::mutex lock;
    // Shared by all waiting senders, hence notify_all: each one wakes, tests the done flag of its
    // own message and goes back to sleep if it is not set.
    std::condition_variable sentDone;
    std::map<WindowHandle, std::unique_ptr<Window>> windows;  // in creation order
    // Windows without WS_EX_TOPMOST come before those with it; NewWindowLocked and WsSetWindowPos
    // keep that order. Hidden windows stay in the list, controls are never in it.
    std::vector<WindowHandle> zorder;                         // top-level, bottom first
    WindowHandle nextHandle = FIRST_HANDLE;
    std::set<ThreadQueue*> queues;
    // Set through WsInitCommonControls. Until then a dialog template that holds a progress bar is
    // refused as a whole.
    bool progressClass = false;

    ScreenKind screen = ScreenKind::None;
    int cols = 0;
    int rows = 0;
    std::vector<Cell> grid;
    bool owned = false;                        // a window is shown: console output is held
    bool inputEnded = false;                   // the terminal hung up, or the key script ran out
    bool closed = false;                       // the process is exiting: draw nothing more
    const ThreadQueue* focusThread = nullptr;  // the thread that reads the keyboard
    std::string held;
    std::string released;  // headless: what was held and then let go

    // Headless keyboard.
    std::deque<u32> keys;
    bool keysEnd = false;

#if VODRA_HAVE_CURSES
    SCREEN* terminal = nullptr;
    FILE* termOut = nullptr;
    FILE* termIn = nullptr;
    // The descriptor under termIn, used to ask for the terminal's size and to poll for keys. The
    // stream owns it.
    int ttyFd = -1;
    bool utf8 = false;
#endif
};

// Never destroyed: the window thread may still be waiting in it while the process
// exits.
System& Sys() {
    static System* system = new System;
    return *system;
}

using Lock = std::unique_lock<std::mutex>;

void ReleaseQueue(ThreadQueue* queue);

// Ties a queue to the life of its thread. The destructor runs when the thread ends, so its windows
// disappear and senders still waiting for it are let go.
struct QueueSlot {
    ThreadQueue* queue = nullptr;
    ~QueueSlot() {
        if (queue != nullptr)
            ReleaseQueue(queue);
    }
};
thread_local QueueSlot t_slot;

// Makes the calling thread's queue on first use. The pipe does not block at either end: Wake may
// write to a full one while the lock is held, and the draining loop in WaitForWake has to stop
// when it is empty.
ThreadQueue* CurrentQueueLocked() {
    if (t_slot.queue == nullptr) {
        auto* queue = new ThreadQueue;
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            queue->wakeRead = fds[0];
            queue->wakeWrite = fds[1];
        }
        Sys().queues.insert(queue);
        t_slot.queue = queue;
    }
    return t_slot.queue;
}

// The byte stays in the pipe until it is drained. A wake sent after the target looked at its queue
// but before it reaches poll is therefore not lost: poll returns at once.
void Wake(ThreadQueue* queue) {
    if (queue->wakeWrite >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up.
        (void)!write(queue->wakeWrite, &byte, 1);
    }
}

void WakeAllLocked() {
    for (ThreadQueue* queue : Sys().queues) Wake(queue);
}

Window* FindLocked(WindowHandle handle) {
    auto it = Sys().windows.find(handle);
    return it == Sys().windows.end() ? nullptr : it->second.get();
}

// ---- Layout ------------------------------------------------------------------

// Dialog units to cells, each edge rounded to the nearest cell.
int CellX(int units) {
    // A cell is 4 units wide, and half a cell is added before dividing: 9 units give 11 / 4 = 2
    // cells, 10 units give 12 / 4 = 3.
    return (units + 2) / 4;
}
// A cell is 8 units high: 11 units give 15 / 8 = 1 row, 12 units give 16 / 8 = 2.
int CellY(int units) {
    return (units + 4) / 8;
}

// The whole mask has to be present; a style with just some of the WS_CAPTION bits gets no caption
// row.
bool HasCaption(const Window& w) {
    return (w.style & WS_CAPTION) == WS_CAPTION;
}

// The dialog's client area in screen cells: inside the frame, below the caption.
WsRect ClientRect(const Window& dialog) {
    // Must agree with the size that WsCreateDialogIndirect adds around the client area. With a
    // caption, a dialog at {10, 5, 50, 15} has the client area {11, 7, 49, 14}.
    return {dialog.rect.left + 1, dialog.rect.top + (HasCaption(dialog) ? 2 : 1),
            dialog.rect.right - 1, dialog.rect.bottom - 1};
}

// A control's rectangle is stored relative to its dialog and turned into screen cells on demand,
// so moving a dialog moves its controls without touching them. In a client area that starts at
// (11, 7), a control at (2, 1) is drawn at (13, 8).
WsRect ScreenRectLocked(const Window& w) {
    if (w.parent == 0)
        return w.rect;
    Window* dialog = FindLocked(w.parent);
    if (dialog == nullptr)
        return w.rect;
    WsRect client = ClientRect(*dialog);
    return {w.rect.left + client.left, w.rect.top + client.top, w.rect.right + client.left,
            w.rect.bottom + client.top};
}

// Words to lines of at most width characters. "\n" breaks a line, "\r" is dropped,
// a word longer than a line is split; trailing empty lines are left out.
std::vector<std::wstring> WrapText(const std::wstring& text, int width) {
    std::vector<std::wstring> lines;
    // Besides having nothing to show, a width of 0 would keep the splitting loop below from ever
    // shortening a word.
    if (width <= 0)
        return lines;
    size_t size = static_cast<size_t>(width);
    std::wstring paragraph;
    auto flush = [&](const std::wstring& para) {
        std::wstring line;
        size_t at = 0;
        bool split = false;  // a long word filled whole lines
        while (at < para.size()) {
            size_t end = para.find(L' ', at);
            if (end == std::wstring::npos)
                end = para.size();
            // Two spaces in a row give an empty word here. Inside a line it still adds its space,
            // so "a  b" keeps both; at the start of a line it adds nothing, so leading spaces are
            // dropped.
            std::wstring word = para.substr(at, end - at);
            at = end + 1;
            // Cuts a word that is too long into full lines, after finishing the line in progress.
            // At width 4, "abcdefghij" gives "abcd" and "efgh", and "ij" starts the next line,
            // where further words may join it.
            while (word.size() > size) {
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                lines.push_back(word.substr(0, size));
                word.erase(0, size);
                split = true;
            }
            if (line.empty()) {
                line = word;
            } else if (line.size() + 1 + word.size() <= size) {
                line += L' ';
                line += word;
            } else {
                lines.push_back(line);
                line = word;
            }
        }
        // An empty paragraph is a blank line.
        if (!line.empty() || !split)
            lines.push_back(line);
    };
    for (wchar_t c : text) {
        if (c == L'\r')
            continue;
        if (c == L'\n') {
            flush(paragraph);
            paragraph.clear();
        } else {
            paragraph += c;
        }
    }
    // The last paragraph has no "\n" to flush it. With "a\n\nb\n" this adds an empty line after
    // "a", "" and "b"; the loop that follows removes it, while the blank line in the middle stays.
    flush(paragraph);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The position in this list is what Window::focus counts and what BoxButtonAnswer turns into an
// answer, so the two functions have to change together. A type other than MB_OKCANCEL gets the
// single OK button.
std::vector<std::wstring> BoxButtons(u32 type) {
    if (type == MB_OKCANCEL)
        return {L"OK", L"Cancel"};
    return {L"OK"};
}

int BoxButtonAnswer(u32 type, int index) {
    return type == MB_OKCANCEL && index == 1 ? IDCANCEL : IDOK;
}

// A message box is centred on the screen and as wide as its text needs.
void LayoutBoxLocked(Window* box, std::vector<std::wstring>* lines) {
    // Runs again on each repaint, so a box follows a new screen size whatever rectangle it had. On
    // 80 columns the text may be 60 wide; two buttons need 2 * 10 + 2 = 22, so a box with short
    // text and title is 26 wide and starts at column 40 - 13 = 27.
    const System& s = Sys();
    int textWidth = std::max(10, std::min(BOX_TEXT_WIDTH, s.cols - 6));
    *lines = WrapText(box->text, textWidth);
    int buttons = static_cast<int>(BoxButtons(box->boxType).size());
    int inner = buttons * BUTTON_WIDTH + (buttons - 1) * BUTTON_GAP;
    inner = std::max(inner, static_cast<int>(box->title.size()) + 1);
    for (const std::wstring& line : *lines) inner = std::max(inner, static_cast<int>(line.size()));
    int width = inner + 4;  // frame and a blank column on each side
    // The six rows besides the text are the two frame rows, the caption, a blank row above the
    // text, a blank row below it and the buttons. DrawBoxLocked counts on this when it puts text
    // at top + 3 and buttons at bottom - 2.
    int height = static_cast<int>(lines->size()) + 6;
    int x = s.cols / 2 - width / 2;
    int y = s.rows / 2 - height / 2;
    box->rect = {x, y, x + width, y + height};
}

// ---- Drawing into the grid ----------------------------------------------------

struct Painter {
    System& s;
    WsRect clip;

    // The second test is needed besides the clip, because a window may lie partly off the screen
    // and the clip of a dialog's client area goes with it; without it the index would leave the
    // grid.
    void Put(int x, int y, wchar_t ch, u8 attr) {
        if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom)
            return;
        if (x < 0 || y < 0 || x >= s.cols || y >= s.rows)
            return;
        s.grid[static_cast<size_t>(y) * static_cast<size_t>(s.cols) + static_cast<size_t>(x)] = {
            ch, attr};
    }
    void Text(int x, int y, const std::wstring& text, u8 attr, int limit) {
        for (int i = 0; i < static_cast<int>(text.size()) && i < limit; ++i)
            Put(x + i, y, text[static_cast<size_t>(i)], attr);
    }
    void Fill(const WsRect& r, wchar_t ch, u8 attr) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) Put(x, y, ch, attr);
    }
    // Anything under 2 by 2 cells gets no frame. The corners go to cells that the two loops leave
    // out.
    void Frame(const WsRect& r) {
        if (r.right - r.left < 2 || r.bottom - r.top < 2)
            return;
        for (int x = r.left + 1; x < r.right - 1; ++x) {
            Put(x, r.top, BOX_H, 0);
            Put(x, r.bottom - 1, BOX_H, 0);
        }
        for (int y = r.top + 1; y < r.bottom - 1; ++y) {
            Put(r.left, y, BOX_V, 0);
            Put(r.right - 1, y, BOX_V, 0);
        }
        Put(r.left, r.top, BOX_TL, 0);
        Put(r.right - 1, r.top, BOX_TR, 0);
        Put(r.left, r.bottom - 1, BOX_BL, 0);
        Put(r.right - 1, r.bottom - 1, BOX_BR, 0);
    }
};

WsRect Inset(const WsRect& r, int dx, int dy) {
    return {r.left + dx, r.top + dy, r.right - dx, r.bottom - dy};
}

void DrawStatic(Painter& p, const Window& w, WsRect r) {
    if ((w.exStyle & WS_EX_CLIENTEDGE) != 0 || (w.style & WS_BORDER) != 0) {
        p.Frame(r);
        r = Inset(r, 1, 1);
    }
    // A control too small for its frame has a width of 0 or less here; WrapText then returns no
    // lines and nothing is drawn.
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    std::vector<std::wstring> lines = WrapText(w.text, width);
    int n = static_cast<int>(lines.size());
    int y = r.top;
    // One line in a height of 4 moves down by (4 - 1) / 2 = 1 row. Text that fills or exceeds the
    // height starts at the top, and the loop below cuts off what does not fit.
    if ((w.style & SS_CENTERIMAGE) != 0 && n < height)
        y += (height - n) / 2;
    u32 align = w.style & SS_TYPEMASK;
    for (int i = 0; i < n && i < height; ++i) {
        const std::wstring& line = lines[static_cast<size_t>(i)];
        int len = static_cast<int>(line.size());
        int x = r.left;
        // In a width of 20, a line of 5 characters starts 7 cells in when centred and 15 cells in
        // when aligned right. Wrapping keeps a line within the width, so the shift is never
        // negative.
        if (align == SS_CENTER)
            x += (width - len) / 2;
        else if (align == SS_RIGHT)
            x += width - len;
        p.Text(x, y + i, line, 0, width);
    }
}

void DrawProgress(Painter& p, const Window& w, WsRect r) {
    if ((w.style & WS_BORDER) != 0) {
        if (r.bottom - r.top >= 3) {
            p.Frame(r);
            r = Inset(r, 1, 1);
        } else {
            // Too low for a frame: brackets at both ends of each row.
            for (int y = r.top; y < r.bottom; ++y) {
                p.Put(r.left, y, L'[', 0);
                p.Put(r.right - 1, y, L']', 0);
            }
            r = Inset(r, 1, 0);
        }
    }
    int width = r.right - r.left;
    // Rounds down, so the bar looks full only at 100: in 38 cells, position 50 fills 19 and
    // position 99 fills 3762 / 100 = 37. Deliver keeps the position within 0 to 100.
    int filled = width * w.position / FULL_RANGE;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            p.Put(x, y, x - r.left < filled ? BAR_FULL : BAR_EMPTY, 0);
}

void DrawCaption(Painter& p, const WsRect& r, const std::wstring& caption) {
    WsRect bar = {r.left + 1, r.top + 1, r.right - 1, r.top + 2};
    p.Fill(bar, L' ', ATTR_REVERSE);
    p.Text(bar.left + 1, bar.top, caption, ATTR_REVERSE | ATTR_BOLD, bar.right - bar.left - 1);
}

// The dialog is painted first and its controls over it. Controls are painted in creation order, so
// where two overlap the later one shows.
void DrawDialogLocked(System& s, const Window& dialog) {
    Painter p{s, {0, 0, s.cols, s.rows}};
    p.Fill(dialog.rect, L' ', 0);
    p.Frame(dialog.rect);
    if (HasCaption(dialog))
        DrawCaption(p, dialog.rect, dialog.text);
    WsRect client = ClientRect(dialog);
    for (const auto& [handle, child] : s.windows) {
        if (child->parent != dialog.handle || !child->visible)
            continue;
        // Controls are clipped to the client area, so one that is too large or badly placed cannot
        // overwrite the frame or the caption.
        Painter inner{s, client};
        WsRect r = ScreenRectLocked(*child);
        if (child->kind == WindowKind::Static)
            DrawStatic(inner, *child, r);
        else if (child->kind == WindowKind::Progress)
            DrawProgress(inner, *child, r);
    }
}

void DrawBoxLocked(System& s, Window* box) {
    std::vector<std::wstring> lines;
    // Has to come first, since it sets the rectangle that the rest of the drawing uses.
    LayoutBoxLocked(box, &lines);
    const WsRect& r = box->rect;
    Painter p{s, {0, 0, s.cols, s.rows}};
    p.Fill(r, L' ', 0);
    p.Frame(r);
    DrawCaption(p, r, box->title);
    int width = r.right - r.left - 4;
    for (size_t i = 0; i < lines.size(); ++i)
        p.Text(r.left + 2, r.top + 3 + static_cast<int>(i), lines[i], 0, width);
    std::vector<std::wstring> buttons = BoxButtons(box->boxType);
    int n = static_cast<int>(buttons.size());
    int row = r.bottom - 2;
    // Centres the row of buttons: in a box 26 wide, two buttons take 22 cells and start 2 cells
    // in.
    int x = r.left + (r.right - r.left - (n * BUTTON_WIDTH + (n - 1) * BUTTON_GAP)) / 2;
    for (int i = 0; i < n; ++i) {
        // The focused button is marked in its text too, for terminals without
        // reverse video.
        bool focused = i == box->focus;
        const std::wstring& label = buttons[static_cast<size_t>(i)];
        std::wstring face(BUTTON_WIDTH, L' ');
        face[0] = L'[';
        face[BUTTON_WIDTH - 1] = L']';
        if (focused) {
            face[1] = L'>';
            face[BUTTON_WIDTH - 2] = L'<';
        }
        // "OK" starts at (10 - 2) / 2 = 4 and gives "[>  OK  <]" with the focus; "Cancel" starts
        // at 2 and gives "[>Cancel<]". A label of more than 6 characters would run over the focus
        // marks, and one of more than 10 does not fit the face at all.
        size_t at = (BUTTON_WIDTH - label.size()) / 2;
        face.replace(at, label.size(), label);
        p.Text(x, row, face, focused ? ATTR_REVERSE : 0, BUTTON_WIDTH);
        x += BUTTON_WIDTH + BUTTON_GAP;
    }
}

// ---- The terminal ---------------------------------------------------------------

// A new screen size moves every top-level window with the screen's centre, so that
// a window centred on the screen stays centred; the old picture is thrown away.
void ScreenResizedLocked(System& s, int cols, int rows) {
    // Each half is rounded by itself, as in the centring formula used for new windows. From 81 to
    // 100 columns the shift is 50 - 40 = 10, while half of the difference of 19 would give 9 and
    // leave a centred window one cell off.
    int dx = cols / 2 - s.cols / 2;
    int dy = rows / 2 - s.rows / 2;
    for (WindowHandle h : s.zorder) {
        Window* w = FindLocked(h);
        if (w == nullptr)
            continue;
        w->rect = {w->rect.left + dx, w->rect.top + dy, w->rect.right + dx, w->rect.bottom + dy};
    }
    // The grid still has its old size after this. The caller has to repaint or assign a new grid
    // before anything indexes it with the new width.
    s.cols = cols;
    s.rows = rows;
#if VODRA_HAVE_CURSES
    if (s.screen == ScreenKind::Terminal)
        clearok(curscr, TRUE);
#endif
}

// On a real terminal this has to run after endwin, or the text would land in the middle of the
// drawn screen. Headless, the text is kept for WsTakeReleasedConsoleText.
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

#if VODRA_HAVE_CURSES

void BlitLocked(System& s) {
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            const Cell& c = s.grid[static_cast<size_t>(y) * static_cast<size_t>(s.cols) +
                                   static_cast<size_t>(x)];
            attr_t attr = A_NORMAL;
            if ((c.attr & ATTR_REVERSE) != 0)
                attr |= A_REVERSE;
            if ((c.attr & ATTR_BOLD) != 0)
                attr |= A_BOLD;
            // Frame characters are written through the WACS_ values, so ncurses picks whatever the
            // terminal uses for line drawing; the UTF-8 test further down is not needed for them.
            const cchar_t* line = nullptr;
            switch (c.ch) {
                case BOX_H:
                    line = WACS_HLINE;
                    break;
                case BOX_V:
                    line = WACS_VLINE;
                    break;
                case BOX_TL:
                    line = WACS_ULCORNER;
                    break;
                case BOX_TR:
                    line = WACS_URCORNER;
                    break;
                case BOX_BL:
                    line = WACS_LLCORNER;
                    break;
                case BOX_BR:
                    line = WACS_LRCORNER;
                    break;
                default:
                    break;
            }
            wattr_set(stdscr, attr, 0, nullptr);
            if (line != nullptr) {
                mvwadd_wch(stdscr, y, x, line);
                continue;
            }
            wchar_t text[2] = {c.ch, 0};
            if (!s.utf8 && (c.ch < 0x20 || c.ch > 0x7E)) {
                // A terminal that cannot show the character gets a plain stand-in.
                text[0] = c.ch == BAR_FULL ? L'#' : c.ch == BAR_EMPTY ? L'-' : L'?';
            } else if (c.ch < 0x20) {
                text[0] = L'?';
            }
            cchar_t cell;
            setcchar(&cell, text, attr, 0, nullptr);
            mvwadd_wch(stdscr, y, x, &cell);
        }
    }
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
}

// Follows the terminal's size, as the kernel reports it for the tty.
bool FollowTerminalSizeLocked(System& s) {
    // True means the size has changed and the caller must repaint. A failed query or a size of 0
    // leaves the old size in force, since a grid without cells could show nothing.
    struct winsize size {};
    if (ioctl(s.ttyFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return false;
    if (size.ws_col == s.cols && size.ws_row == s.rows)
        return false;
    resize_term(size.ws_row, size.ws_col);
    ScreenResizedLocked(s, size.ws_col, size.ws_row);
    return true;
}

void ReleaseTerminalAtExit() {
    System& s = Sys();
    // Another thread may be drawing this very moment; wait for it a little, but
    // never for ever: a thread stopped while holding the lock would never let go.
    Lock lock(s.lock, std::try_to_lock);
    // 200 tries with 10 ms between them come to about 2 seconds. If the lock is still taken then,
    // the terminal and the held text are left as they are.
    for (int tries = 0; !lock.owns_lock() && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    if (!lock.owns_lock())
        return;
    if (s.screen == ScreenKind::Terminal && s.owned)
        endwin();
    s.owned = false;
    // From here on RepaintLocked draws nothing and new dialogs and boxes are refused, so a thread
    // still running cannot take the terminal back after endwin. With owned false, later console
    // text goes straight out.
    s.closed = true;
    ReleaseHeldLocked();
}

bool OpenTerminalLocked(System& s) {
    // Opening /dev/tty reaches the operator's terminal even when standard input and output are
    // redirected.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The input stream gets a descriptor of its own, since each stream closes its descriptor in
    // fclose. The cleanup below follows that: fclose where a stream was made, close where there is
    // just a descriptor.
    int inFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* out = fdopen(fd, "w");
    FILE* in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
    const char* term = getenv("TERM");
    if (out == nullptr || in == nullptr || term == nullptr || *term == 0) {
        if (out != nullptr)
            fclose(out);
        else
            close(fd);
        if (in != nullptr)
            fclose(in);
        else if (inFd >= 0)
            close(inFd);
        return false;
    }
    // Texts are wide; ncurses writes them in the locale's character set.
    const char* current = setlocale(LC_CTYPE, nullptr);
    // Only the default locale is replaced; one that the program has already chosen stays in force.
    if (current == nullptr || strcmp(current, "C") == 0 || strcmp(current, "POSIX") == 0)
        setlocale(LC_CTYPE, "");
    s.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // The size of the tty, not LINES and COLUMNS from the environment.
    use_tioctl(TRUE);
    SCREEN* screen = newterm(nullptr, out, in);
    if (screen == nullptr) {
        fclose(out);
        fclose(in);
        return false;
    }
    set_term(screen);
    // Without cursor addressing ("dumb" and the like) no window can be placed.
    char* address = tigetstr("cup");
    if (address == nullptr || address == reinterpret_cast<char*>(-1)) {
        endwin();
        delscreen(screen);
        fclose(out);
        fclose(in);
        return false;
    }
    // Keys have to arrive one by one, unechoed, with Return as "\r" and arrows decoded to KEY_
    // codes. nodelay matters most: ReadInputLocked reads until wget_wch returns ERR while holding
    // the lock, and a blocking read there would stop all other window calls.
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    curs_set(0);
    // After an Escape byte ncurses waits 25 ms for the rest of a key sequence before it reports
    // the Escape key itself.
    set_escdelay(25);
    // Nothing is shown yet: the terminal stays the console's until a window appears.
    endwin();
    s.terminal = screen;
    s.termOut = out;
    s.termIn = in;
    s.ttyFd = inFd;
    s.screen = ScreenKind::Terminal;
    // A size of 0 makes whatever valid size the kernel reports count as a change. If it reports
    // none, the size ncurses worked out is used.
    s.cols = 0;
    s.rows = 0;
    if (!FollowTerminalSizeLocked(s)) {
        s.cols = COLS;
        s.rows = LINES;
    }
    s.grid.assign(static_cast<size_t>(s.cols) * static_cast<size_t>(s.rows), {L' ', 0});
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(ReleaseTerminalAtExit);
    }
    return true;
}

#endif  // VODRA_HAVE_CURSES

// The window on top has the focus.
WindowHandle FocusWindowLocked(const System& s) {
    // Walks from the top down and passes over hidden windows. The result is 0 when nothing is
    // shown; no window has that handle, so HasFocusLocked is then false for every thread.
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
    return found != s.windows.end() && found->second->thread == queue;
}

bool AnyVisibleLocked(const System& s) {
    for (WindowHandle h : s.zorder) {
        auto it = s.windows.find(h);
        if (it != s.windows.end() && it->second->visible)
            return true;
    }
    return false;
}

// Draws every shown window, bottom first, and takes the terminal for the program
// while any is shown; gives it back, with the held console text, when none is.
void RepaintLocked() {
    System& s = Sys();
    if (s.screen == ScreenKind::None || s.closed)
        return;
    // The whole grid is rebuilt each time, so a window that moved or was hidden leaves nothing
    // behind. On a real terminal wrefresh then sends just the cells that differ.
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
#if VODRA_HAVE_CURSES
    if (s.screen == ScreenKind::Terminal) {
        if (shown) {
            // Console text may have changed the screen since ncurses last drew it, so its idea of
            // what is shown is stale. This makes the next refresh redraw everything.
            if (!s.owned)
                clearok(curscr, TRUE);
            BlitLocked(s);
            wrefresh(stdscr);
        } else if (s.owned) {
            endwin();
        }
    }
#endif
    bool wasOwned = s.owned;
    // Updated after endwin and before the held text is let go. The lock is held throughout, so
    // text written by another thread cannot slip in ahead of what was held.
    s.owned = shown;
    if (wasOwned && !shown)
        ReleaseHeldLocked();
    Window* focus = FindLocked(FocusWindowLocked(s));
    const ThreadQueue* focusThread = focus != nullptr ? focus->thread : nullptr;
    if (focusThread != s.focusThread) {
        // The keyboard changes hands: the new reader must start reading now.
        s.focusThread = focusThread;
        // A thread without the focus sleeps with no terminal in its poll set and no timeout.
        // Without this wake-up it would not notice keys until some message came.
        WakeAllLocked();
    }
}

// wParam holds the virtual key; lParam holds the character in its low 16 bits, combined with the
// shift flag. WsTranslateMessage and BoxKeyLocked take them apart again.
void PostKeyLocked(ThreadQueue* queue, WindowHandle focus, u32 key, wchar_t ch) {
    u32 shift = key & WS_KEY_SHIFT;
    u32 vk = key & ~WS_KEY_SHIFT;
    queue->posted.push_back(
        {focus, WM_KEYDOWN, vk, static_cast<std::intptr_t>(shift | static_cast<u32>(ch & 0xFFFF))});
}

// Scripted keys carry no character, so one is derived here. Letter keys give capitals, since their
// key code is the capital's code: 0x41 gives L'A'.
wchar_t KeyCharacter(u32 vk) {
    switch (vk) {
        case VK_TAB:
            return L'\t';
        case VK_RETURN:
            return L'\r';
        case VK_ESCAPE:
            return 0x1B;
        default:
            return (vk >= 0x20 && vk < 0x7F) ? static_cast<wchar_t>(vk) : 0;
    }
}

// Turns waiting keys into WM_KEYDOWN messages for the focus window; true when any
// arrived. Notes the end of input.
bool ReadInputLocked(ThreadQueue* queue) {
    System& s = Sys();
    WindowHandle focus = FocusWindowLocked(s);
    if (s.screen == ScreenKind::Headless) {
        // One key per call: NextMessage hands it out before it reads another, so if it closes a
        // box, the next key goes to the window that has the focus by then.
        if (!s.keys.empty()) {
            u32 key = s.keys.front();
            s.keys.pop_front();
            PostKeyLocked(queue, focus, key, KeyCharacter(key & ~WS_KEY_SHIFT));
            return true;
        }
        // Tested after the keys, so the input ends only when the script has been used up.
        if (s.keysEnd)
            s.inputEnded = true;
        return false;
    }
#if VODRA_HAVE_CURSES
    if (s.screen != ScreenKind::Terminal)
        return false;
    bool any = false;
    if (FollowTerminalSizeLocked(s))
        RepaintLocked();
    // Takes what is waiting and stops at ERR, which nodelay returns as soon as there is nothing
    // more.
    for (;;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR)
            break;
        u32 vk = 0;
        wchar_t character = 0;
        if (kind == KEY_CODE_YES) {
            switch (ch) {
                case KEY_RESIZE:
                    if (COLS != s.cols || LINES != s.rows)
                        ScreenResizedLocked(s, COLS, LINES);
                    RepaintLocked();
                    continue;
                case KEY_ENTER:
                    vk = VK_RETURN;
                    character = L'\r';
                    break;
                case KEY_BTAB:
                    vk = VK_TAB | WS_KEY_SHIFT;
                    character = L'\t';
                    break;
                case KEY_LEFT:
                    vk = VK_LEFT;
                    break;
                case KEY_RIGHT:
                    vk = VK_RIGHT;
                    break;
                case KEY_UP:
                    vk = VK_UP;
                    break;
                case KEY_DOWN:
                    vk = VK_DOWN;
                    break;
                default:
                    continue;
            }
        } else if (ch == L'\r' || ch == L'\n') {
            vk = VK_RETURN;
            character = L'\r';
        } else if (ch == L'\t') {
            vk = VK_TAB;
            character = L'\t';
        } else if (ch == 0x1B) {
            vk = VK_ESCAPE;
            character = 0x1B;
        } else if (ch >= 0x20) {
            // Letter keys are named by their capital, while the character keeps its case: typing
            // "a" gives a WM_KEYDOWN for 0x41 and later a WM_CHAR for 0x61.
            vk = static_cast<u32>(std::towupper(ch)) & 0xFFFF;
            character = static_cast<wchar_t>(ch);
        } else {
            continue;
        }
        PostKeyLocked(queue, focus, vk, character);
        any = true;
    }
    return any;
#else
    (void)queue;
    (void)focus;
    return false;
#endif
}

// Sleeps until another thread wakes this one, or, for the thread that reads the
// keyboard, until a key arrives or it is time to look at the terminal's size.
void WaitForWake(ThreadQueue* queue, bool readsKeyboard) {
    // Must be called without the lock, which it takes itself and which other threads need in order
    // to queue anything while this one sleeps.
    struct pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {queue->wakeRead, POLLIN, 0};
    int timeout = -1;
    int ttyFd = -1;
#if VODRA_HAVE_CURSES
    {
        Lock lock(Sys().lock);
        // After a hang-up the terminal is left out, because poll would report it at once each time
        // and the thread would spin.
        if (readsKeyboard && Sys().screen == ScreenKind::Terminal && !Sys().inputEnded)
            ttyFd = Sys().ttyFd;
    }
    if (ttyFd >= 0) {
        fds[n++] = {ttyFd, POLLIN, 0};
        // The timeout brings the reader back to ReadInputLocked four times a second, where a new
        // terminal size is noticed even if no key is pressed.
        timeout = RESIZE_POLL_MS;
    }
#else
    (void)readsKeyboard;
#endif
    if (queue->wakeRead < 0) {
        // Without a wake-up pipe the queue is looked at now and then.
        fds[0].fd = -1;
        timeout = RESIZE_POLL_MS;
    }
    poll(fds, n, timeout);
    char drain[64];
    // Takes all the wake-ups that have piled up. That loses nothing, since NextMessage looks at
    // all its sources again after each return.
    while (queue->wakeRead >= 0 && read(queue->wakeRead, drain, sizeof drain) > 0) {
    }
    if (n == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        Lock lock(Sys().lock);
        Sys().inputEnded = true;
    }
}

// ---- Message delivery --------------------------------------------------------

int RunMessageBoxHere(WindowHandle owner, const wchar_t* text, const wchar_t* title, u32 type);

std::intptr_t BoxKeyLocked(Window* box, u32 vk, bool shift) {
    int n = static_cast<int>(BoxButtons(box->boxType).size());
    switch (vk) {
        case VK_TAB:
            // Going back adds n - 1 instead of subtracting 1, so the value never goes below 0:
            // with two buttons, Shift+Tab from button 0 gives (0 + 1) % 2 = 1. With one button the
            // focus stays at 0.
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
            box->answer = BoxButtonAnswer(box->boxType, box->focus);
            box->answered = true;
            break;
        case VK_ESCAPE:
            // Escape on a box with OK alone counts as OK, so it closes that box too.
            box->answer = box->boxType == MB_OKCANCEL ? IDCANCEL : IDOK;
            box->answered = true;
            break;
        default:
            return 0;
    }
    RepaintLocked();
    return 1;
}

// Hands a message to its window on the window's own thread.
std::intptr_t Deliver(const WsMessage& m) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(m.hwnd);
    if (w == nullptr)
        return 0;
    // Tested before the kind of window, so it works for any owner and its procedure does not see
    // the message. RunMessageBoxHere takes the lock itself and does not return until the box is
    // closed.
    if (m.message == WM_RUN_MESSAGE_BOX) {
        const auto* request = reinterpret_cast<const BoxRequest*>(m.lParam);
        lock.unlock();
        return RunMessageBoxHere(m.hwnd, request->text, request->title, request->type);
    }
    switch (w->kind) {
        case WindowKind::Dialog: {
            if (w->ended || w->proc == nullptr)
                return 0;
            // Copied while the lock is held, because the window may be gone once it is released.
            // The procedure must run without the lock, since it will usually call Ws functions
            // that take it.
            WsDialogProc proc = w->proc;
            lock.unlock();
            return proc(m.hwnd, m.message, m.wParam, m.lParam) ? 1 : 0;
        }
        case WindowKind::Static:
        case WindowKind::Progress:
            if (m.message == WM_SETTEXT) {
                const auto* text = reinterpret_cast<const wchar_t*>(m.lParam);
                // The text is copied, so the sender's buffer has to last only until WsSendMessage
                // returns. A null pointer clears the text.
                w->text = text != nullptr ? text : L"";
                RepaintLocked();
                return 1;
            }
            if (w->kind == WindowKind::Progress && m.message == PBM_SETPOS) {
                int old = w->position;
                std::uintptr_t pos = m.wParam;
                // wParam is unsigned, so a negative number passed by a caller arrives as a huge
                // one and is cut to 100, a full bar. The previous position is returned.
                w->position = pos > static_cast<std::uintptr_t>(FULL_RANGE) ? FULL_RANGE
                                                                            : static_cast<int>(pos);
                RepaintLocked();
                return old;
            }
            if (w->kind == WindowKind::Progress && m.message == PBM_GETPOS)
                return w->position;
            return 0;
        case WindowKind::MessageBox:
            if (m.message == WM_KEYDOWN)
                return BoxKeyLocked(w, static_cast<u32>(m.wParam),
                                    (static_cast<u32>(m.lParam) & WS_KEY_SHIFT) != 0);
            if (m.message == WM_CLOSE) {
                w->answer = w->boxType == MB_OKCANCEL ? IDCANCEL : IDOK;
                w->answered = true;
                return 1;
            }
            return 0;
    }
    return 0;
}

enum class Next { Message, Quit, Empty, InputEnded };

// The next message of this thread. Sent messages are handled on the way; keys are
// read while this thread has the focus; WM_QUIT from WsPostQuitMessage comes only
// when nothing else is waiting.
Next NextMessage(WsMessage* out, bool wait, bool stopAtInputEnd) {
    // The order of the checks is the priority: sent messages, posted ones, new keys, the end of
    // input, then quit. After anything is handled the loop starts again from the top, because the
    // handler may have changed any of these.
    System& s = Sys();
    for (;;) {
        Lock lock(s.lock);
        ThreadQueue* queue = CurrentQueueLocked();
        if (!queue->sent.empty()) {
            SentMessage* sent = queue->sent.front();
            // Taken off the queue before it is delivered. A handler may open a message box, which
            // runs this same loop on this same queue and would otherwise handle the entry a second
            // time.
            queue->sent.pop_front();
            lock.unlock();
            std::intptr_t result = Deliver(sent->message);
            lock.lock();
            sent->result = result;
            sent->done = true;
            s.sentDone.notify_all();
            continue;
        }
        if (!queue->posted.empty()) {
            *out = queue->posted.front();
            queue->posted.pop_front();
            return out->message == WM_QUIT ? Next::Quit : Next::Message;
        }
        bool focus = HasFocusLocked(s, queue);
        // The keys read have become posted messages, which the next pass returns.
        if (focus && !s.inputEnded && ReadInputLocked(queue))
            continue;
        // Asked for by message boxes, which could not be answered any more. An ordinary message
        // loop keeps running without a keyboard.
        if (stopAtInputEnd && s.inputEnded)
            return Next::InputEnded;
        if (queue->quit) {
            queue->quit = false;
            *out = {0, WM_QUIT, 0, 0};
            return Next::Quit;
        }
        if (!wait)
            return Next::Empty;
        lock.unlock();
        WaitForWake(queue, focus);
    }
}

void DestroyWindowLocked(WindowHandle handle) {
    System& s = Sys();
    // The handles are collected first, since erasing from the map while walking it would
    // invalidate the iterator. A dialog takes its controls with it; the caller has to repaint.
    std::vector<WindowHandle> doomed;
    for (const auto& [h, w] : s.windows)
        if (h == handle || w->parent == handle)
            doomed.push_back(h);
    for (WindowHandle h : doomed) s.windows.erase(h);
    std::erase(s.zorder, handle);
}

void ReleaseQueue(ThreadQueue* queue) {
    System& s = Sys();
    Lock lock(s.lock);
    std::vector<WindowHandle> owned;
    for (const auto& [h, w] : s.windows)
        if (w->thread == queue && w->parent == 0)
            owned.push_back(h);
    for (WindowHandle h : owned) DestroyWindowLocked(h);
    // Senders still waiting get the default result 0, just as if the window had not existed.
    for (SentMessage* sent : queue->sent) sent->done = true;
    s.sentDone.notify_all();
    s.queues.erase(queue);
    if (s.focusThread == queue)
        s.focusThread = nullptr;
    if (queue->wakeRead >= 0)
        close(queue->wakeRead);
    if (queue->wakeWrite >= 0)
        close(queue->wakeWrite);
    delete queue;
    // Comes last, when the queue has left the set: if the focus moves to another thread, the
    // repaint wakes each queue in that set, and this one is deleted.
    RepaintLocked();
}

WindowHandle NewWindowLocked(std::unique_ptr<Window> w) {
    System& s = Sys();
    WindowHandle handle = s.nextHandle++;
    w->handle = handle;
    // The calling thread becomes the window's home; its messages are handled nowhere else, so that
    // thread has to run a message loop.
    w->thread = CurrentQueueLocked();
    bool topLevel = w->parent == 0;
    bool topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
    s.windows[handle] = std::move(w);
    if (topLevel) {
        // A new window goes on top of its band: above the others, below every
        // topmost window unless it is topmost itself.
        auto at = s.zorder.end();
        if (!topmost) {
            // With two plain windows A and B and a topmost T in the order A, B, T, a new plain
            // window goes in before T and a new topmost one after it.
            at = s.zorder.begin();
            while (at != s.zorder.end() && (FindLocked(*at)->exStyle & WS_EX_TOPMOST) == 0) ++at;
        }
        s.zorder.insert(at, handle);
    }
    return handle;
}

int RunMessageBoxHere(WindowHandle owner, const wchar_t* text, const wchar_t* title, u32 type) {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.screen == ScreenKind::None || s.closed)
        return 0;
    auto box = std::make_unique<Window>();
    box->kind = WindowKind::MessageBox;
    box->owner = owner;
    box->text = text != nullptr ? text : L"";
    box->title = title != nullptr ? title : L"";
    box->boxType = type == MB_OKCANCEL ? MB_OKCANCEL : MB_OK;
    box->exStyle = WS_EX_TOPMOST;
    box->visible = true;
    WindowHandle handle = NewWindowLocked(std::move(box));
#if VODRA_HAVE_CURSES
    // Keys typed before the box appeared must not answer it.
    if (s.screen == ScreenKind::Terminal)
        flushinp();
#endif
    RepaintLocked();
    lock.unlock();

    int answer = 0;
    // A nested loop that serves all windows of this thread, so a progress window under the box
    // still handles its messages while the box is open.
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
        // The window may have been removed while the lock was free, for instance by
        // WsCloseHeadless; the loop has to end then too, as no answer can come.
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

}  // namespace

// ---- The screen ------------------------------------------------------------------

bool WsOpenScreen() {
    System& s = Sys();
    Lock lock(s.lock);
    if (s.closed)
        return false;
    if (s.screen != ScreenKind::None)
        return true;
#if VODRA_HAVE_CURSES
    return OpenTerminalLocked(s);
#else
    return false;
#endif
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
    // The queues belong to their threads and stay; they are just emptied. Waiting senders are let
    // go with the result 0, as their windows no longer exist.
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
    s.keys.insert(s.keys.end(), virtualKeys.begin(), virtualKeys.end());
    if (thenEnd)
        s.keysEnd = true;
    // The reading thread may be asleep with no timeout, since a headless screen gives it nothing
    // else to poll.
    WakeAllLocked();
}

std::string WsTakeReleasedConsoleText() {
    System& s = Sys();
    Lock lock(s.lock);
    std::string text;
    text.swap(s.released);
    return text;
}

void WsWriteConsole(const char* bytes, std::size_t count) {
    System& s = Sys();
    Lock lock(s.lock);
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
    return 0;
}

// ---- Windows ----------------------------------------------------------------------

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
        // Refusing here, before anything is created, means there is no half-built dialog to take
        // down. Classes are matched by atom or by name, with case ignored.
        if (!isStatic && !(isProgress && s.progressClass))
            return 0;
    }
    auto dialog = std::make_unique<Window>();
    dialog->kind = WindowKind::Dialog;
    dialog->owner = owner;
    dialog->style = dt.dwStyle;
    // A template cannot make its dialog topmost; that takes WsSetWindowPos with HWND_TOPMOST.
    dialog->exStyle = dt.dwExStyle & ~WS_EX_TOPMOST;
    dialog->text = dt.szCaption;
    dialog->proc = proc;
    // The template gives the client area, and the frame and caption are added around it. With a
    // caption, 160 by 64 units give 40 + 2 = 42 columns and 8 + 3 = 11 rows.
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
        // The right and bottom edges are rounded, not the width and height, so controls that touch
        // in dialog units also touch in cells: one at x = 10 with cx = 9 covers columns 3 and 4,
        // and a neighbour starting at 19 begins at column 5.
        control->rect = {CellX(item.x), CellY(item.y), CellX(item.x + item.cx),
                         CellY(item.y + item.cy)};
        NewWindowLocked(std::move(control));
    }
    // The dialog and its controls are made under one hold of the lock, so no other thread sees it
    // unfinished. The procedure then runs without the lock and before the dialog is shown, so what
    // it sets up is there in the first picture.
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
    // A control keeps its own flag while its dialog is hidden, so both have to be looked at.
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
    // Taken before the position changes: the rectangle stores edges, and moving the left one alone
    // would change the size. For a control, x and y are cells of its dialog's client area.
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
        // The flag is set before the place is looked up, so the window lands at the very top.
        // HWND_TOP leaves the flag alone and raises the window within its own band; other values
        // of insertAfter do not change the order.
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
    // An ended dialog stays hidden whatever the command, for example when its procedure ended it
    // during WM_INITDIALOG. The return value is the earlier state, not success.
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
    // Goes through WsSendMessage, so it may be called from any thread; the text is set on the
    // dialog's thread, and the call waits for that.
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
    // One place is kept for the terminating zero: "Progress" read with a count of 5 gives "Prog"
    // and returns 4.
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
    // On Linux setpriority with a thread id changes that thread alone. Level 5 gives a nice value
    // of (5 - 3) * 5 = 10. Levels under 3 give negative values, which normally need a privilege;
    // without it the call fails and false is returned.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0;
}

// ---- Messages ----------------------------------------------------------------------

std::intptr_t WsSendMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                            std::intptr_t lParam) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return 0;
    // A message to one's own window is delivered directly, since queueing it would make the thread
    // wait for itself.
    if (w->thread == t_slot.queue) {
        lock.unlock();
        return Deliver({window, message, wParam, lParam});
    }
    SentMessage sent{{window, message, wParam, lParam}};
    w->thread->sent.push_back(&sent);
    Wake(w->thread);
    // Waiting lets go of the lock, so the receiver can work. This thread handles no messages
    // meanwhile, so two threads must not send to each other at the same moment, and the receiver
    // must keep running its loop.
    s.sentDone.wait(lock, [&] { return sent.done; });
    return sent.result;
}

bool WsPostMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return false;
    // Just the values are queued. A pointer in lParam has to stay valid until the window's thread
    // gets to the message, which this call does not wait for.
    w->thread->posted.push_back({window, message, wParam, lParam});
    Wake(w->thread);
    return true;
}

void WsPostQuitMessage() {
    System& s = Sys();
    Lock lock(s.lock);
    // Concerns the calling thread alone, which is awake, so no wake-up is needed.
    CurrentQueueLocked()->quit = true;
}

bool WsGetMessage(WsMessage* message) {
    // False means quit. The end of keyboard input does not end this loop, so a window can go on
    // showing progress after the terminal's input is gone.
    return NextMessage(message, true, false) == Next::Message;
}

bool WsPeekMessage(WsMessage* message) {
    Next next = NextMessage(message, false, false);
    // True for WM_QUIT as well, so the caller has to look for that message itself. Messages sent
    // by other threads are delivered during the call even when it returns false.
    return next == Next::Message || next == Next::Quit;
}

bool WsTranslateMessage(const WsMessage* message) {
    if (message->message != WM_KEYDOWN)
        return false;
    wchar_t ch = static_cast<wchar_t>(static_cast<u32>(message->lParam) & 0xFFFF);
    if (ch == 0)
        return false;
    System& s = Sys();
    Lock lock(s.lock);
    // Put at the end of the thread's own queue, so messages already posted come before the
    // character.
    CurrentQueueLocked()->posted.push_back({message->hwnd, WM_CHAR, static_cast<u32>(ch), 0});
    return true;
}

std::intptr_t WsDispatchMessage(const WsMessage* message) {
    if (message->hwnd == 0)
        return 0;
    return Deliver(*message);
}

// ---- Message boxes ------------------------------------------------------------------

int WsMessageBox(WindowHandle owner, const wchar_t* text, const wchar_t* title, u32 type) {
    {
        System& s = Sys();
        Lock lock(s.lock);
        Window* w = owner != 0 ? FindLocked(owner) : nullptr;
        // A box has to run on its owner's thread. The request may live on this stack because
        // WsSendMessage returns only when the box is closed; if the owner disappears in between,
        // the result is 0, the same as when no box could be shown.
        if (w != nullptr && w->thread != t_slot.queue) {
            BoxRequest request{text, title, type};
            lock.unlock();
            return static_cast<int>(WsSendMessage(owner, WM_RUN_MESSAGE_BOX, 0,
                                                  reinterpret_cast<std::intptr_t>(&request)));
        }
    }
    // A box over a calling program's window, or over none: drawn by this thread.
    if (!WsOpenScreen())
        return 0;
    return RunMessageBoxHere(owner, text, title, type);
}

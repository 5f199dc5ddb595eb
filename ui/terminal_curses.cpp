// The terminal through ncurses: the only file that knows the terminal library.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/descriptors.h"
#include "platform/fd_io.h"
#include "ui/terminal_screen.h"
#include "ui/window_system.h"

#define NCURSES_WIDECHAR 1
// The function forms only: the macro forms of erase(), clear() and the like would
// take over member calls of the standard containers.
#define NCURSES_NOMACROS 1
#include <curses.h>
// tputs. It names every capability as a macro (lines, columns, ...): it comes last.
#include <term.h>

namespace {

struct CursesTerminal {
    SCREEN* screen = nullptr;
    FILE* out = nullptr;
    FILE* in = nullptr;
    int ttyFd = -1;
    bool utf8 = false;
};

CursesTerminal g_terminal;

// What gives the terminal back to the console without the terminal library: the
// terminal's own sequences for it, gathered when the terminal is opened, and the tty's
// modes of then.
struct ConsoleRestore {
    char bytes[512];
    size_t length = 0;
    bool overflow = false;
    struct termios modes {};
    bool haveModes = false;
};

ConsoleRestore g_restore;

// The tty while the program's picture is on it, NOT_SHOWN while the console has it,
// GIVEN_BACK once TerminalRestoreConsole has given it back for the rest of the
// process. A signal handler changes it, so it must be a lock-free atomic.
constexpr int NOT_SHOWN = -1;
constexpr int GIVEN_BACK = -2;
std::atomic<int> g_shownFd{NOT_SHOWN};
static_assert(std::atomic<int>::is_always_lock_free);

int AppendRestoreByte(int ch) {
    if (g_restore.length == sizeof g_restore.bytes) {
        g_restore.overflow = true;
        return ch;
    }
    g_restore.bytes[g_restore.length++] = static_cast<char>(ch);
    return ch;
}

// Appends a string capability of the current terminal, with its padding worked out
// by the library; false when the terminal has none. A capability that does not fit
// is left out whole.
bool AppendCapability(const char* value) {
    if (value == nullptr || value == reinterpret_cast<const char*>(-1) || *value == 0)
        return false;
    const size_t start = g_restore.length;
    tputs(value, 1, AppendRestoreByte);
    if (g_restore.overflow) {
        g_restore.length = start;
        g_restore.overflow = false;
        return false;
    }
    return true;
}

// The sequences endwin() would send: plain attributes and character set, a visible
// cursor, the keypad in its local mode, and the normal screen back (or, on a terminal
// without a screen of its own for programs, the cursor on the last line).
void GatherConsoleRestore() {
    g_restore.length = 0;
    AppendCapability(tigetstr("sgr0"));
    AppendCapability(tigetstr("rmacs"));
    AppendCapability(tigetstr("cnorm"));
    AppendCapability(tigetstr("rmkx"));
    if (!AppendCapability(tigetstr("rmcup"))) {
        const char* address = tigetstr("cup");
        if (address != nullptr && address != reinterpret_cast<const char*>(-1))
            AppendCapability(tiparm(address, LINES - 1, 0));
    }
}

const cchar_t* LineCharacter(wchar_t ch) {
    switch (ch) {
        case BOX_H:
            return WACS_HLINE;
        case BOX_V:
            return WACS_VLINE;
        case BOX_TL:
            return WACS_ULCORNER;
        case BOX_TR:
            return WACS_URCORNER;
        case BOX_BL:
            return WACS_LLCORNER;
        case BOX_BR:
            return WACS_LRCORNER;
        default:
            return nullptr;
    }
}

void CloseStreams(FILE* out, int fd, FILE* in, int inFd) {
    if (out != nullptr)
        fclose(out);
    else
        close(fd);
    if (in != nullptr)
        fclose(in);
    else if (inFd >= 0)
        close(inFd);
}

}  // namespace

bool TerminalBuiltIn() {
    return true;
}

bool TerminalOpen() {
    int fd = OpenDescriptor("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    int inFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    FILE* out = fdopen(fd, "w");
    FILE* in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
    const char* term = getenv("TERM");
    if (out == nullptr || in == nullptr || term == nullptr || *term == 0) {
        CloseStreams(out, fd, in, inFd);
        return false;
    }
    // Texts are wide; ncurses writes them in the locale's character set.
    const char* current = setlocale(LC_CTYPE, nullptr);
    if (current == nullptr || strcmp(current, "C") == 0 || strcmp(current, "POSIX") == 0)
        setlocale(LC_CTYPE, "");
    g_terminal.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    g_restore.haveModes = tcgetattr(inFd, &g_restore.modes) == 0;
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
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    curs_set(0);
    set_escdelay(25);
    GatherConsoleRestore();
    // Nothing is shown yet: the terminal stays the console's until a window appears.
    endwin();
    g_terminal.screen = screen;
    g_terminal.out = out;
    g_terminal.in = in;
    g_terminal.ttyFd = inFd;
    return true;
}

void TerminalLibrarySize(int* cols, int* rows) {
    *cols = COLS;
    *rows = LINES;
}

bool TerminalNewSize(int cols, int rows, int* newCols, int* newRows) {
    struct winsize size {};
    if (ioctl(g_terminal.ttyFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return false;
    if (size.ws_col == cols && size.ws_row == rows)
        return false;
    resize_term(size.ws_row, size.ws_col);
    *newCols = size.ws_col;
    *newRows = size.ws_row;
    return true;
}

void TerminalRedrawAll() {
    clearok(curscr, TRUE);
}

void TerminalShow(const Cell* grid, int cols, int rows) {
    // Before the first byte of the picture: from here on an ending process must give
    // the terminal back. Once it has, nothing more is drawn.
    int state = g_shownFd.load();
    while (state != GIVEN_BACK && !g_shownFd.compare_exchange_weak(state, g_terminal.ttyFd)) {
    }
    if (state == GIVEN_BACK)
        return;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const Cell& c =
                grid[static_cast<size_t>(y) * static_cast<size_t>(cols) + static_cast<size_t>(x)];
            attr_t attr = A_NORMAL;
            if ((c.attr & ATTR_REVERSE) != 0)
                attr |= A_REVERSE;
            if ((c.attr & ATTR_BOLD) != 0)
                attr |= A_BOLD;
            wattr_set(stdscr, attr, 0, nullptr);
            if (const cchar_t* line = LineCharacter(c.ch); line != nullptr) {
                mvwadd_wch(stdscr, y, x, line);
                continue;
            }
            wchar_t text[2] = {c.ch, 0};
            if (!g_terminal.utf8 && (c.ch < 0x20 || c.ch > 0x7E)) {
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
    wrefresh(stdscr);
}

void TerminalRelease() {
    endwin();
    int state = g_shownFd.load();
    while (state >= 0 && !g_shownFd.compare_exchange_weak(state, NOT_SHOWN)) {
    }
}

void TerminalRestoreConsole() {
    const int fd = g_shownFd.exchange(GIVEN_BACK);
    if (fd < 0)
        return;
    // A signal handler's caller must find errno as it was.
    const int savedErrno = errno;
    WriteFully(fd, g_restore.bytes, g_restore.length);
    if (g_restore.haveModes)
        tcsetattr(fd, TCSANOW, &g_restore.modes);
    errno = savedErrno;
}

void TerminalFlushInput() {
    flushinp();
}

int TerminalInputFd() {
    return g_terminal.ttyFd;
}

TerminalEvent TerminalReadKey(u32* virtualKey, wchar_t* character) {
    for (;;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR)
            return TerminalEvent::None;
        u32 vk = 0;
        wchar_t text = 0;
        if (kind == KEY_CODE_YES) {
            switch (ch) {
                case KEY_RESIZE:
                    return TerminalEvent::Resized;
                case KEY_ENTER:
                    vk = VK_RETURN;
                    text = L'\r';
                    break;
                case KEY_BTAB:
                    vk = VK_TAB | WS_KEY_SHIFT;
                    text = L'\t';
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
            text = L'\r';
        } else if (ch == L'\t') {
            vk = VK_TAB;
            text = L'\t';
        } else if (ch == 0x1B) {
            vk = VK_ESCAPE;
            text = 0x1B;
        } else if (ch >= 0x20) {
            vk = static_cast<u32>(std::towupper(ch)) & 0xFFFF;
            text = static_cast<wchar_t>(ch);
        } else {
            continue;
        }
        *virtualKey = vk;
        *character = text;
        return TerminalEvent::Key;
    }
}

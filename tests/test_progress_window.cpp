// The progress dialog and its template, over the window system's headless screen;
// message boxes and their keys; the console fallback of the binary without a terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/messages.h"
#include "app/progress_window.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/terminal_ui.h"
#include "resources/dialog_template.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/process.h"
#include "ui/window_system.h"

namespace {

// Expected text of the IDC_MESSAGE item. It is compared whole with the template and the control,
// so a change of wording in the resource has to be repeated here.
constexpr wchar_t kRestoreText[] =
    L"One moment please, while your flash disk is formatted and the factory installation is "
    L"restored....";
// The glyphs that BarCells counts as filled and empty. The bar tests find the bar on the screen by
// these two characters alone.
constexpr wchar_t kFull = L'\x2588';
constexpr wchar_t kEmpty = L'\x2591';

// Copies the stored template into a vector that tests may cut or reuse. A template that cannot be
// loaded gives an empty vector, not a failure, so a caller that needs the bytes has to check for
// that.
std::vector<u8> ProgressTemplateBytes() {
    u32 size = 0;
    const u8* bytes = LoadDialogTemplate(IDD_PROGRESS, &size);
    return bytes != nullptr ? std::vector<u8>(bytes, bytes + size) : std::vector<u8>{};
}

// ---- The template ----------------------------------------------------------------

TEST(DialogTemplateTest, ProgressDialogAsStoredWithTheResources) {
    std::vector<u8> bytes = ProgressTemplateBytes();
    ASSERT_FALSE(bytes.empty());
    DialogTemplate dt;
    ASSERT_TRUE(ParseDialogTemplate(bytes.data(), static_cast<u32>(bytes.size()), &dt));
    EXPECT_EQ(dt.szCaption, L"ZQ Corvale Imaging Utility V3.03.000");
    EXPECT_EQ(dt.szFont, L"System");
    EXPECT_EQ(dt.wPointSize, 8);
    // Bits that must be set. Masking with them before the comparison lets the template carry
    // further style bits without failing here.
    const u32 required =
        WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    EXPECT_EQ(dt.dwStyle & required, required);
    EXPECT_EQ(dt.dwStyle & WS_SYSMENU, 0u) << "no system menu, so no close button";
    EXPECT_EQ(dt.dwExStyle, WS_EX_CLIENTEDGE | WS_EX_STATICEDGE);
    EXPECT_EQ(dt.x, 0);
    EXPECT_EQ(dt.y, 0);
    EXPECT_EQ(dt.cx, 225);
    EXPECT_EQ(dt.cy, 87);

    struct Item {
        u16 id;
        bool isStatic;
        const wchar_t* text;
        int x, y, cx, cy;
        u32 style;
        u32 exStyle;
    };
    // Listed in the order the items are stored, because the loop below pairs them with the parsed
    // items by index.
    const Item expected[] = {
        {IDC_MESSAGE, true, kRestoreText, 5, 5, 210, 20, WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP,
         0},
        {IDC_PROGRESS, false, L"Progress1", 5, 65, 215, 15, WS_CHILD | WS_VISIBLE | WS_BORDER, 0},
        {IDC_STATUS, true, L"Static", 5, 35, 215, 25,
         WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | WS_GROUP, WS_EX_CLIENTEDGE},
    };
    // An ASSERT, since the loop indexes three parsed items and must not run on a shorter list.
    ASSERT_EQ(dt.items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const DialogItemTemplate& item = dt.items[i];
        const Item& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(item.wId, e.id);
        // A window class is stored either as an ordinal atom or as a name. An atom of 0 tells that
        // szClass holds the name, as for the progress bar.
        if (e.isStatic) {
            EXPECT_EQ(item.wClassAtom, CLASS_ATOM_STATIC);
        } else {
            EXPECT_EQ(item.wClassAtom, 0);
            EXPECT_EQ(item.szClass, L"msctls_progress32");
        }
        EXPECT_EQ(item.szText, e.text);
        EXPECT_EQ(item.x, e.x);
        EXPECT_EQ(item.y, e.y);
        EXPECT_EQ(item.cx, e.cx);
        EXPECT_EQ(item.cy, e.cy);
        EXPECT_EQ(item.dwStyle, e.style);
        EXPECT_EQ(item.dwExStyle, e.exStyle);
    }
}

TEST(DialogTemplateTest, OnlyTheProgressDialogIsCarried) {
    // Starts at a value other than 0, so the last check proves that a failed lookup clears the
    // size itself.
    u32 size = 99;
    EXPECT_EQ(LoadDialogTemplate(105, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(DialogTemplateTest, EveryShortenedTemplateIsRefused) {
    std::vector<u8> bytes = ProgressTemplateBytes();
    // n runs from 0 to one byte less than the whole, so an empty buffer is tried too, and the
    // complete template, which must parse, is left out.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // An exact-size copy, so that a read past the end is caught by the sanitizers.
        std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        DialogTemplate dt;
        EXPECT_FALSE(ParseDialogTemplate(cut.data(), static_cast<u32>(n), &dt)) << n;
    }
}

// Little-endian template bytes written by hand, for the forms the built-in
// template does not use.
struct TemplateBytes {
    std::vector<u8> b;
    // Appends the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits of v are dropped.
    void U16(u32 v) {
        b.push_back(static_cast<u8>(v));
        b.push_back(static_cast<u8>(v >> 8));
    }
    // Low half first, which together with U16 gives a little-endian 32-bit value.
    void U32(u32 v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Units(const std::vector<u16>& units) {
        for (u16 u : units) U16(u);
    }
    // Pads with zeros to the next multiple of four, where an item has to start. It counts from the
    // start of b, so the header must be written into the same buffer before the items.
    void Align() {
        while (b.size() % 4 != 0) b.push_back(0);
    }
};

TEST(DialogTemplateTest, NamedMenuOrdinalTextCreationDataAndSurrogates) {
    TemplateBytes t;
    t.U32(WS_POPUP);  // no DS_SETFONT: no font fields
    t.U32(0);
    // The number of items, which has to agree with the two written below.
    t.U16(2);
    // Stored as 0xFFFD. The parser has to read coordinates as signed 16-bit values to get -3 back
    // and not 65533.
    t.U16(static_cast<u16>(-3));
    t.U16(4);
    t.U16(100);
    t.U16(50);
    t.Units({'M', 'N', 0});             // a menu by name
    t.Units({0xFFFF, 0x0007});          // a window class by ordinal
    t.Units({'A', 0xD83D, 0xDE00, 0});  // a caption with a character beyond 16 bits
    // Adds nothing here: the header takes 18 bytes, the menu 6, the class 4 and the caption 8,
    // which makes 36, already a multiple of four.
    t.Align();
    t.U32(WS_CHILD);
    t.U32(0);
    // Position, size and then the identifier, each as one 16-bit unit; 77 is the identifier
    // checked below.
    t.Units({1, 2, 3, 4, 77});
    t.Units({'s', 't', 'a', 't', 'i', 'c', 0});
    t.Units({0xFFFF, 0x0010});  // text by ordinal: read as empty
    t.U16(3);                   // three bytes of creation data
    // An odd length on purpose. The first item ends at byte 77, and the padding moves the second
    // to 80, so a parser that skips the data but forgets to align would misread the second item.
    t.b.insert(t.b.end(), {9, 9, 9});
    t.Align();
    t.U32(WS_CHILD);
    t.U32(0);
    t.Units({0, 0, 8, 8, 78});
    t.Units({0xFFFF, CLASS_ATOM_STATIC});
    t.Units({'x', 0});
    // No creation data. The count is still present, and it ends the template.
    t.U16(0);

    DialogTemplate dt;
    ASSERT_TRUE(ParseDialogTemplate(t.b.data(), static_cast<u32>(t.b.size()), &dt));
    EXPECT_EQ(dt.x, -3);
    // The surrogate pair is joined into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // This relies on a wchar_t wider than 16 bits.
    EXPECT_EQ(dt.szCaption, std::wstring(L"A") + static_cast<wchar_t>(0x1F600));
    // Without DS_SETFONT the size field is absent from the bytes, so the parser must report 0 and
    // not take the first item's bytes for it.
    EXPECT_EQ(dt.wPointSize, 0);
    ASSERT_EQ(dt.items.size(), 2u);
    EXPECT_EQ(dt.items[0].wId, 77);
    EXPECT_EQ(dt.items[0].szClass, L"static");
    EXPECT_EQ(dt.items[0].szText, L"");
    EXPECT_EQ(dt.items[1].wId, 78);
    EXPECT_EQ(dt.items[1].wClassAtom, CLASS_ATOM_STATIC);
    EXPECT_EQ(dt.items[1].szText, L"x");
}

// ---- Placement ---------------------------------------------------------------------

TEST(CentredOriginTest, HalvesAreTruncatedBeforeTheDifference) {
    struct Case {
        int sw, sh, ww, wh, x, y;
    };
    // The third case tells the two ways of rounding apart: 100/2 - 59/2 = 50 - 29 = 21, while (100
    // - 59)/2 would give 20. The last case shows that a window larger than the screen gets a
    // negative origin, not one held at 0.
    const Case cases[] = {
        {640, 480, 300, 120, 170, 180},
        {641, 481, 301, 121, 170, 180},
        {100, 30, 59, 15, 21, 8},
        {40, 10, 60, 20, -10, -5},
    };
    for (const Case& c : cases) {
        WindowOrigin at = CentredOrigin(c.sw, c.sh, c.ww, c.wh);
        EXPECT_EQ(at.x, c.x) << c.sw << "x" << c.sh << " " << c.ww << "x" << c.wh;
        EXPECT_EQ(at.y, c.y) << c.sw << "x" << c.sh << " " << c.ww << "x" << c.wh;
    }
}

// ---- The dialog over a headless screen ------------------------------------------------

std::wstring TextOf(WindowHandle window) {
    wchar_t buffer[600];
    WsGetWindowText(window, buffer, 600);
    return buffer;
}

// Each test starts with a headless screen of 100 by 30 cells and one progress dialog on it. The
// window system's state is global to the process, so TearDown closes the screen for the next test.
class ProgressDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(100, 30); }
    void TearDown() override { WsCloseHeadless(); }

    // May be called again inside a test for a fresh screen and dialog: it closes the previous
    // screen first. The progress class has to be registered between opening the screen and
    // creating the dialog, or the creation returns 0.
    void Open(int cols, int rows) {
        WsCloseHeadless();
        WsOpenHeadless(cols, rows);
        InitCommonControlsRecord controls{8, ICC_PROGRESS_CLASS};
        ASSERT_TRUE(WsInitCommonControls(&controls));
        bytes_ = ProgressTemplateBytes();
        dialog_ = Create(ProgressDialogProc);
        ASSERT_NE(dialog_, 0u);
    }
    // Builds a further dialog from the same template bytes. The tests use the return value 0 as
    // the sign of failure, and proc may be null for a dialog without the progress behaviour.
    WindowHandle Create(WsDialogProc proc) {
        return WsCreateDialogIndirect(bytes_.data(), static_cast<u32>(bytes_.size()), 0, proc);
    }
    // Goes through the window system, unlike EachMessage, which calls the dialog procedure
    // directly. The text travels as a pointer in the last parameter and stays null for messages
    // without one.
    std::intptr_t Send(u32 message, std::uintptr_t wParam, const wchar_t* text = nullptr) {
        return WsSendMessage(dialog_, message, wParam, reinterpret_cast<std::intptr_t>(text));
    }
    // Asks the bar control itself, so the result shows what reached the bar and not what the
    // dialog was sent.
    int Position() {
        return static_cast<int>(WsSendDlgItemMessage(dialog_, IDC_PROGRESS, PBM_GETPOS, 0, 0));
    }
    std::wstring Status() { return TextOf(WsGetDlgItem(dialog_, IDC_STATUS)); }
    std::wstring TopMessage() { return TextOf(WsGetDlgItem(dialog_, IDC_MESSAGE)); }
    // The screen row that holds text, or -1.
    static int RowWith(const std::wstring& text) {
        // Searches row by row from the top, so text that wraps is found only by a part that lies
        // on one row. The tests therefore look for the first line of a long message.
        std::vector<std::wstring> screen = WsScreenText();
        for (size_t y = 0; y < screen.size(); ++y)
            if (screen[y].find(text) != std::wstring::npos)
                return static_cast<int>(y);
        return -1;
    }
    // Filled and empty cells of the progress bar's first row.
    static std::pair<int, int> BarCells() {
        // Stops at the first row with any bar cell, so a bar several rows high is counted once. A
        // result of {0, 0} means that no bar is drawn.
        for (const std::wstring& row : WsScreenText()) {
            int full = 0, empty = 0;
            for (wchar_t c : row) {
                full += c == kFull;
                empty += c == kEmpty;
            }
            if (full + empty > 0)
                return {full, empty};
        }
        return {0, 0};
    }

    // Kept for the life of the test so that Create can be called again after Open.
    std::vector<u8> bytes_;
    WindowHandle dialog_ = 0;
};

TEST_F(ProgressDialogTest, BeforeAnyMessage) {
    EXPECT_TRUE(WsIsWindowVisible(dialog_));
    EXPECT_NE(WsGetWindowExStyle(dialog_) & WS_EX_TOPMOST, 0u);
    EXPECT_EQ(Status(), L"Static");
    EXPECT_EQ(TopMessage(), kRestoreText);
    EXPECT_EQ(Position(), 0);
    WsRect r{};
    ASSERT_TRUE(WsGetWindowRect(dialog_, &r));
    // Compares the left margin with the right one. A difference of one cell is allowed because
    // halves are truncated: a window 59 wide on 100 columns starts at 21 and leaves 20 on the
    // right.
    EXPECT_LE(std::abs(r.left - (100 - r.right)), 1);
    EXPECT_LE(std::abs(r.top - (30 - r.bottom)), 1);

    int caption = RowWith(L"ZQ Corvale Imaging Utility V3.03.000");
    // The row just below the window's top edge.
    EXPECT_EQ(caption, r.top + 1);
    // The top message wraps at word boundaries inside the dialog.
    int first = RowWith(L"One moment please, while your flash disk is");
    ASSERT_GT(first, caption);
    EXPECT_NE(WsScreenText()[static_cast<size_t>(first) + 1].find(
                  L"the factory installation is restored...."),
              std::wstring::npos);
    // "Static" stands centred between the edges of the status box.
    int row = RowWith(L"Static");
    ASSERT_GT(row, first);
    const std::wstring line = WsScreenText()[static_cast<size_t>(row)];
    size_t at = line.find(L"Static");
    // The nearest vertical border on each side of the word marks the status box. The gaps are
    // measured from there, with 6 as the length of "Static", and may differ by one cell.
    size_t left = line.rfind(L'\x2502', at);
    size_t right = line.find(L'\x2502', at);
    ASSERT_NE(left, std::wstring::npos);
    ASSERT_NE(right, std::wstring::npos);
    EXPECT_LE(std::abs(static_cast<int>(at - left) - static_cast<int>(right - (at + 6))), 1);
    EXPECT_EQ(BarCells().first, 0);
}

TEST_F(ProgressDialogTest, EachMessage) {
    struct Case {
        const char* name;
        u32 message;
        std::uintptr_t wParam;
        const wchar_t* text;
        bool handled;
        int position;
        const wchar_t* status;
        const wchar_t* top;
        bool visible;
    };
    const wchar_t* copying = L"Copying volume to KRV file, one moment please...";
    // Positions above the range stop at 100, so 250 reads back as 100. Done and close count as
    // handled and hide the window, leaving its controls readable. A bar message sent to the dialog
    // itself is not passed on to the bar.
    const Case cases[] = {
        {"progress", WM_IMG_PROGRESS, 57, nullptr, true, 57, L"Static", kRestoreText, true},
        {"progress_beyond_range", WM_IMG_PROGRESS, 250, nullptr, true, 100, L"Static", kRestoreText,
         true},
        {"status", WM_IMG_STATUS, 0, L"Performing FLATCOPY to target device...", true, 0,
         L"Performing FLATCOPY to target device...", kRestoreText, true},
        {"status2", WM_IMG_STATUS2, 0, copying, true, 0, L"Static", copying, true},
        {"done", WM_IMG_DONE, 0, nullptr, true, 0, L"Static", kRestoreText, false},
        {"close", WM_CLOSE, 2, nullptr, true, 0, L"Static", kRestoreText, false},
        {"other", WM_USER + 99, 57, L"x", false, 0, L"Static", kRestoreText, true},
        {"set_position_itself", PBM_SETPOS, 57, nullptr, false, 0, L"Static", kRestoreText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so that no position, text or hidden state carries over from
        // the one before.
        Open(100, 30);
        // Called directly because the return value under test is the procedure's own answer to
        // whether it handled the message.
        EXPECT_EQ(ProgressDialogProc(dialog_, c.message, c.wParam,
                                     reinterpret_cast<std::intptr_t>(c.text)),
                  c.handled);
        EXPECT_EQ(Position(), c.position);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(TopMessage(), c.top);
        EXPECT_EQ(WsIsWindowVisible(dialog_), c.visible);
        // Checks the drawn screen as well as the window's flag, so a window marked hidden but
        // still painted would fail.
        EXPECT_EQ(RowWith(L"ZQ Corvale Imaging Utility") >= 0, c.visible);
    }
}

TEST_F(ProgressDialogTest, BarShowsThePositionOfHundred) {
    Send(WM_IMG_PROGRESS, 57);
    auto [full, empty] = BarCells();
    ASSERT_GT(full + empty, 0);
    // The filled part is rounded down: a bar of 40 cells at 57 shows 22 filled and 18 empty.
    EXPECT_EQ(full, (full + empty) * 57 / 100);
    Send(WM_IMG_PROGRESS, 100);
    EXPECT_EQ(BarCells().second, 0);
}

TEST_F(ProgressDialogTest, MessagesAfterDoneAreLostWithoutHarm) {
    // Leaves a known position behind, so the later check can tell an ignored 57 from a bar that
    // was reset to 0.
    Send(WM_IMG_PROGRESS, 10);
    Send(WM_IMG_DONE, 0);
    EXPECT_FALSE(WsIsWindowVisible(dialog_));
    EXPECT_EQ(Send(WM_IMG_PROGRESS, 57), 0);
    Send(WM_IMG_STATUS, 0, L"late");
    Send(WM_IMG_DONE, 0);
    EXPECT_EQ(Position(), 10);
    EXPECT_EQ(Status(), L"Static");
    EXPECT_FALSE(WsIsWindowVisible(dialog_));
    // Done hides the window but does not destroy it. The handle must stay valid because message
    // boxes shown afterwards still name it as their owner.
    EXPECT_TRUE(WsIsWindow(dialog_)) << "the handle still owns message boxes";
    EXPECT_EQ(RowWith(L"ZQ Corvale"), -1);
}

TEST_F(ProgressDialogTest, PlacedOn640By480AboveLaterWindows) {
    Open(640, 480);
    // Gives the dialog a size with a known answer, then repeats WM_INITDIALOG so that the
    // procedure centres it again: 640/2 - 300/2 = 170 and 480/2 - 120/2 = 180.
    ASSERT_TRUE(WsSetWindowPos(dialog_, HWND_TOP, 0, 0, 300, 120, SWP_NOMOVE));
    EXPECT_TRUE(ProgressDialogProc(dialog_, WM_INITDIALOG, 0, 0));
    WsRect r{};
    ASSERT_TRUE(WsGetWindowRect(dialog_, &r));
    EXPECT_EQ(r.left, 170);
    EXPECT_EQ(r.top, 180);
    EXPECT_EQ(r.right - r.left, 300);
    EXPECT_EQ(r.bottom - r.top, 120);
    EXPECT_NE(WsGetWindowExStyle(dialog_) & WS_EX_TOPMOST, 0u);

    // A window made later lands in the middle of the screen, inside the topmost one.
    WindowHandle other = Create(nullptr);
    ASSERT_NE(other, 0u);
    WsRect o{};
    ASSERT_TRUE(WsGetWindowRect(other, &o));
    // Makes sure that the later window lies inside the topmost one; otherwise the blank row
    // checked below would prove nothing.
    ASSERT_GT(o.left, r.left);
    ASSERT_LT(o.bottom, r.bottom);
    // This row would carry the later window's caption if it were drawn. Blank cells there show
    // that the topmost window covers it.
    std::wstring row = WsScreenText()[static_cast<size_t>(o.top + 1)];
    EXPECT_EQ(row.substr(static_cast<size_t>(o.left), static_cast<size_t>(o.right - o.left)),
              std::wstring(static_cast<size_t>(o.right - o.left), L' '))
        << "the later window must not be drawn over the progress window";
}

TEST_F(ProgressDialogTest, RedrawnAtTheNewSizeOfTheScreen) {
    // Sets a text of its own before the resize, to show that the redraw keeps the current state
    // and not the template's text.
    Send(WM_IMG_STATUS, 0, L"resized");
    WsResizeHeadless(80, 24);
    std::vector<std::wstring> screen = WsScreenText();
    ASSERT_EQ(screen.size(), 24u);
    EXPECT_EQ(screen[0].size(), 80u);
    EXPECT_GE(RowWith(L"ZQ Corvale Imaging Utility V3.03.000"), 0);
    EXPECT_GE(RowWith(L"resized"), 0);
    EXPECT_EQ(WsGetSystemMetrics(SM_CXSCREEN), 80);
    EXPECT_EQ(WsGetSystemMetrics(SM_CYSCREEN), 24);
    // The window moves with the screen's centre and stays centred.
    WsRect r{};
    ASSERT_TRUE(WsGetWindowRect(dialog_, &r));
    EXPECT_LE(std::abs(r.left - (80 - r.right)), 1);
    EXPECT_LE(std::abs(r.top - (24 - r.bottom)), 1);
    EXPECT_EQ(RowWith(L"ZQ Corvale Imaging Utility V3.03.000"), r.top + 1);
}

TEST_F(ProgressDialogTest, ConsoleTextIsHeldUntilTheWindowHasGone) {
    // 17 is the length of the text with its newline. While the dialog is visible nothing is
    // released; hiding it with WM_IMG_DONE lets the text out.
    WsWriteConsole("held while shown\n", 17);
    EXPECT_EQ(WsTakeReleasedConsoleText(), "");
    Send(WM_IMG_DONE, 0);
    EXPECT_EQ(WsTakeReleasedConsoleText(), "held while shown\n");
}

TEST_F(ProgressDialogTest, ControlClassesMustBeRegistered) {
    // Reopened by hand and not through Open, which would register the progress class that this
    // test needs to be absent.
    WsCloseHeadless();
    WsOpenHeadless(100, 30);
    EXPECT_EQ(Create(ProgressDialogProc), 0u) << "the progress bar class is not registered";
    // A record whose size field is not the expected 8 is refused, and the refusal must leave the
    // class unregistered, so the next creation fails as well.
    InitCommonControlsRecord wrongSize{12, ICC_PROGRESS_CLASS};
    EXPECT_FALSE(WsInitCommonControls(&wrongSize));
    EXPECT_EQ(Create(ProgressDialogProc), 0u);
}

// The window thread's own loop, run on this thread: keys first, then the quit.
TEST_F(ProgressDialogTest, EnterEscapeAndTabDoNotCloseTheWindow) {
    // Starts from a screen without the fixture's dialog or registered classes, so the window found
    // at the end is the one made by ProgressWindowThread.
    WsCloseHeadless();
    WsOpenHeadless(100, 30);
    WsQueueKeys({VK_RETURN, VK_ESCAPE, VK_TAB, VK_ESCAPE, VK_RETURN}, true);
    // Has to be posted before the call below. The loop runs on this thread and returns on the quit
    // message, so nothing could post it later.
    WsPostQuitMessage();
    std::atomic<WindowHandle> handle{0};
    ProgressWindowThread(&handle);
    ASSERT_NE(handle.load(), 0u);
    EXPECT_TRUE(WsIsWindowVisible(handle.load()));
    EXPECT_GE(RowWith(L"ZQ Corvale Imaging Utility V3.03.000"), 0);
}

// ---- Message boxes --------------------------------------------------------------------

class MessageBoxTest : public ::testing::Test {
  protected:
    void SetUp() override { WsOpenHeadless(100, 30); }
    void TearDown() override { WsCloseHeadless(); }
};

TEST_F(MessageBoxTest, KeysChooseTheAnswer) {
    struct Case {
        const char* name;
        BoxButtons buttons;
        std::vector<u32> keys;
        BoxAnswer answer;
    };
    // Two buttons form a ring: one step in either direction from OK reaches Cancel, and two steps
    // return to OK. Escape answers OK where there is no Cancel button, and input that ends before
    // a choice gives None.
    const Case cases[] = {
        {"ok_enter", BoxButtons::Ok, {VK_RETURN}, BoxAnswer::Ok},
        {"ok_escape", BoxButtons::Ok, {VK_ESCAPE}, BoxAnswer::Ok},
        {"ok_tab_enter", BoxButtons::Ok, {VK_TAB, VK_RETURN}, BoxAnswer::Ok},
        {"okcancel_enter", BoxButtons::OkCancel, {VK_RETURN}, BoxAnswer::Ok},
        {"okcancel_escape", BoxButtons::OkCancel, {VK_ESCAPE}, BoxAnswer::Cancel},
        {"tab_to_cancel", BoxButtons::OkCancel, {VK_TAB, VK_RETURN}, BoxAnswer::Cancel},
        {"tab_wraps", BoxButtons::OkCancel, {VK_TAB, VK_TAB, VK_RETURN}, BoxAnswer::Ok},
        {"shift_tab_back",
         BoxButtons::OkCancel,
         {VK_TAB | WS_KEY_SHIFT, VK_RETURN},
         BoxAnswer::Cancel},
        {"right", BoxButtons::OkCancel, {VK_RIGHT, VK_RETURN}, BoxAnswer::Cancel},
        {"down", BoxButtons::OkCancel, {VK_DOWN, VK_RETURN}, BoxAnswer::Cancel},
        {"left_wraps", BoxButtons::OkCancel, {VK_LEFT, VK_RETURN}, BoxAnswer::Cancel},
        {"up_twice", BoxButtons::OkCancel, {VK_UP, VK_UP, VK_RETURN}, BoxAnswer::Ok},
        {"other_keys_do_nothing", BoxButtons::OkCancel, {'A', ' ', '1', VK_RETURN}, BoxAnswer::Ok},
        {"input_ends", BoxButtons::OkCancel, {VK_TAB}, BoxAnswer::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsCloseHeadless();
        WsOpenHeadless(100, 30);
        // The second argument marks the end of input after these keys, so a case without a final
        // Enter returns None and does not wait for more.
        WsQueueKeys(c.keys, true);
        EXPECT_EQ(WsMessageBox(7, L"text", L"title", c.buttons), c.answer);
        // Row 15 is in the middle of the 30 rows, where the centred box stood.
        EXPECT_EQ(WsScreenText()[15], std::wstring(100, L' ')) << "the box is gone";
    }
}

// Waits for text on the screen; false after a few seconds without it.
bool WaitForScreen(const std::wstring& text) {
    // Up to 1000 looks with 10 ms between them. The limit matters only when the text never comes,
    // since a match returns at once.
    for (int i = 0; i < 1000; ++i) {
        for (const std::wstring& row : WsScreenText())
            if (row.find(text) != std::wstring::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits for a window to be gone; false after a few seconds.
bool WaitForWindowGone(WindowHandle window) {
    for (int i = 0; i < 1000 && WsIsWindow(window); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more, so a window that goes during the last sleep still counts as gone.
    return !WsIsWindow(window);
}

// The real window thread: the main thread reaches the dialog only by messages, and
// a box owned by the dialog runs on the dialog's thread while the caller waits.
TEST_F(MessageBoxTest, ProgressWindowOnItsOwnThread) {
    WindowHandle window = StartProgressWindow();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(Host().ui.IsOwnWindow(window));
    EXPECT_FALSE(Host().ui.IsOwnWindow(7));
    ASSERT_TRUE(WaitForScreen(L"ZQ Corvale Imaging Utility V3.03.000"));

    // An array that can be written, so the test can change it after Send and prove that the
    // control holds a copy.
    wchar_t text[32] = L"Writing the disk...";
    Host().ui.Send(window, WM_IMG_STATUS, 0, reinterpret_cast<std::intptr_t>(text));
    // The text was copied while the sender waited.
    text[0] = L'X';
    EXPECT_EQ(TextOf(WsGetDlgItem(window, IDC_STATUS)), L"Writing the disk...");
    Host().ui.Send(window, WM_IMG_PROGRESS, 57, 0);
    EXPECT_EQ(WsSendDlgItemMessage(window, IDC_PROGRESS, PBM_GETPOS, 0, 0), 57);

    std::vector<std::wstring> shown;
    // Must be running before ShowBox is called, because that call blocks this thread until a key
    // answers the box.
    std::thread presser([&] {
        if (!WaitForScreen(L"Press OK to continue or CANCEL to abort")) {
            // Ends the input when the box never appears, so that ShowBox returns without an answer
            // and the test fails but does not hang.
            WsQueueKeys({}, true);
            return;
        }
        // Taken before the keys are queued, because the box leaves the screen once it is answered.
        shown = WsScreenText();
        // Tab moves from OK to Cancel and Enter chooses it. The input is left open, since the
        // second box below needs a key of its own.
        WsQueueKeys({VK_TAB, VK_RETURN}, false);
    });
    BoxAnswer answer =
        Host().ui.ShowBox(window, L"Press OK to continue or CANCEL to abort",
                          L"ZQ Corvale Imaging Tool, Version 3.03.000", BoxButtons::OkCancel);
    // Waits for the other thread to finish before shown is read here.
    presser.join();
    EXPECT_EQ(answer, BoxAnswer::Cancel);
    std::wstring all;
    for (const std::wstring& row : shown) all += row + L"\n";
    EXPECT_NE(all.find(L"ZQ Corvale Imaging Tool, Version 3.03.000"), std::wstring::npos)
        << all.size();
    // The marks around OK show which button has the focus. The picture was taken before Tab, so
    // Cancel is still plain.
    EXPECT_NE(all.find(L"[>  OK  <]"), std::wstring::npos);
    EXPECT_NE(all.find(L"[ Cancel ]"), std::wstring::npos);

    Host().ui.Send(window, WM_IMG_DONE, 0, 0);
    EXPECT_FALSE(WsIsWindowVisible(window));
    Host().ui.Send(window, WM_IMG_PROGRESS, 99, 0);
    // The bar keeps 57: progress sent after done is dropped on the real thread too.
    EXPECT_EQ(WsSendDlgItemMessage(window, IDC_PROGRESS, PBM_GETPOS, 0, 0), 57);

    // A box owned by the ended dialog still appears: the reboot notice comes then.
    std::thread enter([] {
        if (WaitForScreen(L"The system will now be rebooted."))
            WsQueueKeys({VK_RETURN}, false);
        else
            WsQueueKeys({}, true);
    });
    EXPECT_EQ(
        Host().ui.ShowBox(window, L"The system will now be rebooted.", L"t", BoxButtons::OkCancel),
        BoxAnswer::Ok);
    enter.join();

    // Posted, not sent: the loop on the window's thread picks it up and ends, so the test has to
    // wait for the window to go.
    Host().ui.Post(window, WM_QUIT, 0, 0);
    EXPECT_TRUE(WaitForWindowGone(window)) << "the thread's windows go with it";
}

// A host whose threads never run (or cannot be started): the window thread never
// publishes a handle.
class NoWindowThreadPlatform : public FakePlatform {
  public:
    explicit NoWindowThreadPlatform(bool starts) : starts_(starts) {}
    // Reports the chosen result without ever calling the function it was given, so the handle that
    // StartProgressWindow waits for stays 0.
    bool StartThread(void (*)(void*), void*) override { return starts_; }

  private:
    bool starts_;
};

TEST_F(MessageBoxTest, MainThreadGivesUpWhenNoHandleComes) {
    struct Case {
        bool threadStarts;
        u32 slept;
    };
    // Polled every 100 ms for five seconds; a thread that cannot start is not waited for.
    const Case cases[] = {{true, 5000}, {false, 0}};
    for (const Case& c : cases) {
        // A new host for each case, so that the time slept in the first is not counted in the
        // second. The fake host records the sleeps, which lets the test read the 5000 ms of
        // waiting as a number.
        NoWindowThreadPlatform host(c.threadStarts);
        EXPECT_EQ(StartProgressWindow(), 0u);
        EXPECT_EQ(host.slept, c.slept);
    }
}

// ---- The binary without a terminal -------------------------------------------------

TEST(ProgressWindowBinaryTest, WithoutATerminalTheRunUsesTheConsole) {
    if (!HaveTool("setsid"))
        GTEST_SKIP() << "setsid is not installed; it runs vodra without a controlling terminal";
    TempDir dir;
    std::string disk = dir.File("disk.img");
    // The disk is zeroed and has 64 sectors against the 40 of the image, so the image fits and its
    // pattern cannot already be there.
    WriteBytes(disk, std::vector<u8>(64 * 512, 0));
    std::string image = dir.File("flat.img");
    WriteBytes(image, PatternSectors(40));
    ProcessOptions options;
    options.env["VODRA_DSK1"] = disk + ",heads=1,sectors=1";
    options.env["VODRA_NO_PAUSE"] = "1";
    options.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
    options.unsetEnv = {"VODRA_RESET"};
    // The first -w belongs to setsid, which then waits for the program and returns its exit
    // status. The second is an argument of vodra.
    ProcessResult r = RunProcess(
        {"setsid", "-w", VodraBinary(), "-w", "-writeflat", "-y", "-norestart", image}, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // rfind with position 0 can match only at the start, so this requires the notice to be the
    // first line of the output.
    EXPECT_EQ(r.out.rfind("The progress window cannot be shown; using the console.\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("ZQ Corvale Imaging Tool, Version 3.03.000\n"), std::string::npos);
    EXPECT_NE(r.out.find("100% completed."), std::string::npos);
    std::vector<u8> after = ReadBytes(disk);
    std::vector<u8> body = PatternSectors(40);
    // Compares as many bytes as the image holds. The rest of the disk is not looked at.
    EXPECT_TRUE(std::equal(body.begin(), body.end(), after.begin()));
}

}  // namespace

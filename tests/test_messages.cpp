/*
 * Checks how message text is formatted, cut to length, and routed to the console, a caller's lines
 * or a window, and how prompts and progress percentages behave. The functions under test take no
 * platform argument, so a test that needs one builds a FakePlatform first, calls them, then reads
 * what the fake recorded. The handle picks the route: 0 is the console, 4, 5 and 9 are caller
 * channels, and OWN_WINDOW is a window because OwnWindowHost says so.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/reporters.h"
#include "base/progress_meter.h"
#include "base/text_format.h"
#include "platform/terminal_ui.h"
#include "support/fake_platform.h"

namespace {

struct FormatCase {
    std::wstring got;
    const wchar_t* expected;
};

TEST(FormatTest, WideFormatsOfTheMessages) {
    // Its address differs from run to run, so the %p case compares just the 0x prefix.
    int marker = 0;
    // Widths count the sign: %05d of -3 gives -0003, five characters in all. The smallest int is
    // written as -2147483647 - 1 because 2147483648 does not fit an int.
    const FormatCase cases[] = {
        {FormatText(L"%s!", L"wide"), L"wide!"},
        {FormatText(L"%hs", "narrow"), L"narrow"},
        {FormatText(L"%c%c", L'o', L'k'), L"ok"},
        {FormatText(L"%d %i %u %ld", -12, 34, 4000000000u, -5L), L"-12 34 4000000000 -5"},
        {FormatText(L"%08X %08lX %04X %02X", 0x1DE20u, 0xABCUL, 0x200u, 0xFFu),
         L"0001DE20 00000ABC 0200 FF"},
        {FormatText(L"\r%d%% completed.", 96), L"\r96% completed."},
        {FormatText(L"DSK%1d:", 255), L"DSK255:"},
        {FormatText(L"[%5d][%-4d][%05d]", 42, 7, -3), L"[   42][7   ][-0003]"},
        {FormatText(L"%d", -2147483647 - 1), L"-2147483648"},
        {FormatText(L"%lp", nullptr), L"0x0"},
        {FormatText(L"%p", &marker).substr(0, 2), L"0x"},
        // A conversion cut off by the end of the format ends the text there.
        {FormatText(L"ab%-05"), L"ab"},
        {FormatText(L"ab%"), L"ab"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormatTest, BoundedFormatCutsAndTerminates) {
    wchar_t buffer[8];
    // The size counts the terminator, so 8 leaves room for 7 characters. The result is the number
    // stored, not the 10 the whole text would need.
    EXPECT_EQ(FormatBounded(buffer, 8, L"%s", L"0123456789"), 7u);
    EXPECT_STREQ(buffer, L"0123456");
}

TEST(FormatTest, Utf8RoundTrip) {
    // These characters take one, two, three and four bytes in UTF-8. The last one is also a
    // surrogate pair where wchar_t has 16 bits.
    std::wstring text = L"Gr\u00fc\u00dfe \u20ac \U0001F4BE";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    // Fixed bytes are needed too: a round trip alone would pass if both directions shared the same
    // mistake.
    EXPECT_EQ(ToUtf8(L"\u00e9"), "\xC3\xA9");
}

TEST(DebugPrintTest, LevelAndLength) {
    FakePlatform host;
    DebugPrint(2, L"hidden");
    EXPECT_EQ(host.debug, L"");
    std::wstring longText(1500, L'x');
    // Level 1 gets through where level 2 left nothing, and 1500 characters arrive as 1023.
    DebugPrint(1, L"%s", longText.c_str());
    EXPECT_EQ(host.debug, std::wstring(1023, L'x'));
}

TEST(ShowTest, ConsoleGetsTheTextUnchanged) {
    FakePlatform host;
    ShowStatus(0, L"Copying %s", L"data");
    ShowError(0, L"***ERROR*** %s\n", L"bad");
    EXPECT_EQ(host.console, L"Copying data***ERROR*** bad\n");
}

TEST(ShowTest, CallerChannelGetsEscapedLines) {
    FakePlatform host;
    // A caller's message must stay on one line, so a carriage return, a line feed and a backslash
    // each become two characters.
    ShowStatus(9, L"Line\\one\r\n");
    ShowError(9, L"***ERROR*** %s!\n", L"worse");
    // The text travels as a pointer inside an integer, so it must outlive the call; a literal
    // does.
    SendImgMessage(
        9, WM_IMG_STATUS2, 0,
        reinterpret_cast<std::intptr_t>(L"Copying volume to KRV file, one moment please..."));
    MakeReporter(9)->Progress(42);
    SendImgMessage(9, WM_IMG_DONE, 0, 0);
    EXPECT_EQ(host.callerLines[9],
              (std::vector<std::string>{"STATUS Line\\\\one\\r\\n", "ERROR ***ERROR*** worse!\\n",
                                        "STATUS2 Copying volume to KRV file, one moment please...",
                                        "PROGRESS 42", "DONE"}));
    // Of the five messages just the error is recorded here as well, and unescaped.
    EXPECT_EQ(host.errors, L"***ERROR*** worse!\n");
    EXPECT_EQ(host.console, L"");
}

TEST(ShowTest, WindowTextIsCutAt511Characters) {
    FakePlatform host;
    std::wstring longText(600, L'z');
    ShowStatus(4, L"%s", longText.c_str());
    // The limit applies to the text alone; the STATUS word in front is not counted in the 511.
    EXPECT_EQ(host.callerLines[4][0], "STATUS " + std::string(511, 'z'));
}

constexpr WindowHandle OWN_WINDOW = 0x7000;

// The platform with its own window recorded: the messages it is sent and the boxes
// it owns, each box answered with answer.
class OwnWindowHost : public FakePlatform {
  public:
    struct Sent {
        // The text is held as a copy, since Send gets a bare pointer that need not stay valid
        // after the call.
        u32 message;
        std::uintptr_t wParam;
        std::wstring text;
        bool operator==(const Sent&) const = default;
    };
    struct Box {
        std::wstring text, title;
        BoxButtons buttons;
        bool operator==(const Box&) const = default;
    };
    bool IsOwnWindow(WindowHandle window) override { return window == OWN_WINDOW; }
    void Send(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override {
        EXPECT_EQ(window, OWN_WINDOW);
        // Only these two messages carry a text pointer in lParam. Reading it for another, such as
        // WM_IMG_DONE with its 0, would build a string from a null pointer.
        const bool hasText = message == WM_IMG_STATUS || message == WM_IMG_STATUS2;
        sent.push_back({message, wParam, hasText ? reinterpret_cast<const wchar_t*>(lParam) : L""});
    }
    BoxAnswer ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                      BoxButtons buttons) override {
        EXPECT_EQ(owner, OWN_WINDOW);
        boxes.push_back({text, title, buttons});
        return answer;
    }
    std::vector<Sent> sent;
    std::vector<Box> boxes;
    BoxAnswer answer = BoxAnswer::Ok;
};

TEST(WindowReporterTest, StatusAndProgressAreMessagesErrorsAreBoxes) {
    OwnWindowHost host;
    std::unique_ptr<OperatorReporter> reporter = MakeReporter(OWN_WINDOW);
    reporter->Status(TextId::RestoreCompleted, 7L);
    reporter->Status2(TextId::KrvCopyingVolume);
    reporter->Progress(42);
    // This leaves no trace in any of the lists below: a window has no progress line to end.
    // Console, by contrast, still writes to the console.
    reporter->ProgressLine(TextId::ProgressLineEnd);
    reporter->Error(TextId::ImageOpenForReadFailed, L"X.IMG");
    reporter->Console(TextId::FlatTargetTooSmall);
    reporter->Deliver(WM_IMG_DONE, 0, 0);
    EXPECT_EQ(host.sent,
              (std::vector<OwnWindowHost::Sent>{
                  {WM_IMG_STATUS, 0, L"Completed successfully! (7 seconds)\r\n"},
                  {WM_IMG_STATUS2, 0, L"Copying volume to KRV file, one moment please..."},
                  {WM_IMG_PROGRESS, 42, L""},
                  {WM_IMG_DONE, 0, L""}}));
    EXPECT_EQ(host.boxes,
              (std::vector<OwnWindowHost::Box>{
                  {L"***ERROR*** Failed to open image file (X.IMG) for read!\n",
                   L"ZQ Tavix Thin Client Imaging Tool, Version 3.03.000", BoxButtons::Ok}}));
    EXPECT_EQ(host.console, L"***ERROR*** The target disk is too small!\n");
}

TEST(WindowReporterTest, PromptsInBoxesOwnedByTheWindow) {
    const std::wstring confirm =
        L"WARNING! This utility will FORMAT your flash disk and ERASE ALL DATA currently on the "
        L"disk. It will then RESTORE the operating system to the state captured in the Corvale "
        L"image file (*.KRV).\r\n\r\nPress OK to continue or CANCEL to abort\r\n";
    for (BoxAnswer answer : {BoxAnswer::Ok, BoxAnswer::Cancel, BoxAnswer::None}) {
        OwnWindowHost host;
        host.answer = answer;
        EXPECT_EQ(ConfirmRestore(OWN_WINDOW, true), answer == BoxAnswer::Ok);
        // The reboot goes ahead whatever the box answers, even Cancel, while ConfirmRestore
        // accepts Ok alone.
        EXPECT_TRUE(PromptReboot(OWN_WINDOW, true));
        EXPECT_EQ(
            host.boxes,
            (std::vector<OwnWindowHost::Box>{
                {confirm, L"ZQ Corvale Imaging Tool, Version 3.03.000", BoxButtons::OkCancel},
                {L"The system will now be rebooted.\r\n\r\nPress OK to continue...",
                 L"ZQ Tavix Thin Client Imaging Tool, Version 3.03.000", BoxButtons::OkCancel}}));
        EXPECT_EQ(host.console, L"");
    }
}

struct ConfirmCase {
    const wchar_t* input;
    bool answer;
    // How often the question is printed, which is once before each read.
    int prompts;
};

TEST(ConfirmTest, ConsoleAnswers) {
    // An answer counts only if it is the whole line, in either case. The sixth input needs four
    // reads: an empty line, one with a leading blank, "maybe", then "yes". After a lone "maybe"
    // the second read meets the end of input, which means no.
    const ConfirmCase cases[] = {
        {L"YES\n", true, 1},
        {L"yes\n", true, 1},
        {L"Yes\n", true, 1},
        {L"no\n", false, 1},
        {L"NO\n", false, 1},
        {L"\n yes\nmaybe\nyes\n", true, 4},
        // 15 characters are compared at a time: the line splits into "yesyesyesyesyes" and "yes\n".
        {L"yesyesyesyesyesyes\n", true, 2},
        {L"", false, 1},
        {L"maybe\n", false, 2},
    };
    for (const ConfirmCase& c : cases) {
        FakePlatform host;
        host.input = c.input;
        EXPECT_EQ(ConfirmRestore(0, false), c.answer) << ToUtf8(c.input);
        size_t prompts = 0;
        const std::wstring prompt = L"Type NO to exit, or YES to continue: ";
        for (size_t at = host.console.find(prompt); at != std::wstring::npos;
             at = host.console.find(prompt, at + 1)) {
            ++prompts;
        }
        EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << ToUtf8(c.input);
        // Searching backwards from position 0 can match only at the start, so this proves that the
        // warning comes before the first question.
        EXPECT_EQ(host.console.rfind(L"This utility will FORMAT your flash disk and ERASE ALL "
                                     L"DATA currently on the\r\ndisk.",
                                     0),
                  0u);
    }
}

TEST(ConfirmTest, RebootNoticeProceedsAtEndOfInput) {
    FakePlatform host;
    // No input is set. The end of input means go on here, where ConfirmRestore takes it as a no.
    EXPECT_TRUE(PromptReboot(0, false));
    EXPECT_EQ(host.console,
              L"The system will now be rebooted.\r\n\r\nPress <enter> to continue...");
}

TEST(ProgressTest, SevenUnitsReportEachPercentOnce) {
    FakePlatform host;
    ConsoleReporter console;
    ProgressMeter meter(console, 7);
    // Percentages are rounded down: 3 of 7 is 42.86 and shows as 42, 6 of 7 is 85.7 and shows as
    // 85.
    for (int unit = 0; unit < 7; ++unit) meter.Advance(1);
    EXPECT_EQ(host.console,
              L"\r14% completed.\r28% completed.\r42% completed.\r57% completed.\r71% "
              L"completed.\r85% completed.\r100% completed.");
}

TEST(ProgressTest, LargeCountsDoNotWrap) {
    FakePlatform host;
    CallerReporter caller(CallerDescriptor{5});
    ProgressMeter whole(caller, 0xFFFFFFFFu);
    // 4294967294 of 4294967295 is still 99 after rounding down; 100 waits for the last unit.
    whole.Advance(0xFFFFFFFEu);
    whole.Advance(1);
    ProgressMeter half(caller, 100000000u);
    // 50000000 times 100 is past 32 bits. Wrapped, it would be 705032704 and give 7 percent, not
    // 50.
    half.Advance(50000000u);
    EXPECT_EQ(host.callerLines[5],
              (std::vector<std::string>{"PROGRESS 99", "PROGRESS 100", "PROGRESS 50"}));
    // No units at all count as complete, which also avoids a division by zero.
    EXPECT_EQ(ProgressPercent(0, 0), 100u);
}

TEST(ProgressTest, NothingIsReportedTwiceOrAboveTheLimitOrWithoutUnits) {
    FakePlatform host;
    CallerReporter caller(CallerDescriptor{5});
    ProgressMeter capped(caller, 3, 99);
    // The third unit reaches 100 percent but is held at 99. Units four and five run past the
    // total, give 99 again and so add no line.
    for (int unit = 0; unit < 5; ++unit) capped.Advance(1);
    ProgressMeter slow(caller, 1000);
    // 25 of 1000 passes 1 percent at unit 10 and 2 percent at unit 20. The units before the tenth
    // stay at 0, which is not reported.
    for (int unit = 0; unit < 25; ++unit) slow.Advance(1);
    ProgressMeter empty(caller, 0);
    // A meter without units stays silent, although ProgressPercent(0, 0) is 100.
    empty.Advance(4);
    EXPECT_EQ(host.callerLines[5],
              (std::vector<std::string>{"PROGRESS 33", "PROGRESS 66", "PROGRESS 99", "PROGRESS 1",
                                        "PROGRESS 2"}));
}

}  // namespace

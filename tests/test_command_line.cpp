/*
 * Feeds command lines to the parser and compares what comes back: the outcome, the options it
 * filled in and the text it printed. A table covers the general options; separate tests take the
 * tokenizer, the inspect and extract words, -verify and the usage text. The fake host is never
 * passed to the code under test, yet its console receives the output, so each test builds one
 * before its first call that may print. Options are a fresh object for each line, so a field that
 * no option touched shows its default.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/run_options.h"
#include "base/text_format.h"
#include "support/fake_platform.h"

namespace {

// One command line and the full state expected after it. The options are compared on Exit as well
// as on RunJob, so a row also pins what was set before parsing stopped.
struct ParseCase {
    const char* name;
    // The line holds no program name: its first token is already an option or an image file.
    const wchar_t* line;
    ParseOutcome outcome;
    // Compared for RunJob too, where 0 is expected. The one row that expects 1 is the token of 100
    // characters.
    int exitCode;
    // Compared as a whole, so an extra bit fails the row just as a lost one does.
    u32 flags;
    // Signed, because a number with a minus sign is taken as it stands: -td:-3x gives -3, the
    // reading ending at the x. Without the option it is 1, but an option with no digits gives 0.
    i32 device;
    RunMode mode;
    // The last token that is not an option wins; without one the name is FLASH.IMG.
    const wchar_t* image;
    const wchar_t* mbr;
    const wchar_t* pbr;
    bool restart;
    // 0 means no window, so -pm:0 gives the same result as leaving the option out.
    WindowHandle window;
    const wchar_t* consoleStart;  // what the console output begins with, or nullptr for none
};

// These strings stand before the table because its rows keep pointers from c_str(). Objects of one
// source file are initialized in order of definition, so moving them below kCases would take
// pointers from strings not yet built. They must also stay unchanged for as long as the rows are
// used.
const std::wstring k99(99, L'a');
const std::wstring k100(100, L'b');
const std::wstring kLine99 = L"-y " + k99;
// The -d after the long token shows where parsing ends: the row expects OPT_YES alone, so -y was
// applied and -d was not reached.
const std::wstring kLine100 = L"-y " + k100 + L" -d";

// Rows pair a rule with its near miss. In "-y /? -d flatcopy" the flags stay OPT_YES and the image
// FLASH.IMG, since nothing after /? is read. A slash opens an option in /td:3 but a file name in
// /srv/images/flash.krv. Unknown words with a dash, such as -flatcopyx, change nothing and print
// nothing, while flatcopy without a dash is an image name.
const ParseCase kCases[] = {
    {"empty", L"", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG", L"", L"", true, 0,
     nullptr},
    {"usage_stops_parsing", L"-y /? -d flatcopy", ParseOutcome::Exit, 0, OPT_YES, 1, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, L"Usage:  vodra -devdump\r\n"},
    {"usage_h", L"-h", ParseOutcome::Exit, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG", L"", L"", true, 0,
     L"Usage:"},
    {"usage_capital_h", L"/H", ParseOutcome::Exit, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG", L"", L"",
     true, 0, L"Usage:"},
    {"single_letters", L"-d /Y -w", ParseOutcome::RunJob, 0, OPT_DEBUG | OPT_YES | OPT_WINDOWED, 1,
     MODE_RESTORE, L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"dd_lists_devices", L"-w -dd -y", ParseOutcome::Exit, 0, OPT_WINDOWED, 1, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, L"DSK1: <no device>\r\n"},
    {"devdump_any_case", L"/DevDump", ParseOutcome::Exit, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG", L"",
     L"", true, 0, L"DSK1: <no device>"},
    {"td_and_targetdev", L"-td:2 x.krv", ParseOutcome::RunJob, 0, 0, 2, MODE_RESTORE, L"x.krv", L"",
     L"", true, 0, nullptr},
    {"targetdev_mixed_case", L"-TargetDev:7", ParseOutcome::RunJob, 0, 0, 7, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"targetdev_alone_is_zero", L"-targetdev:", ParseOutcome::RunJob, 0, 0, 0, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"targetdev_leading_blank", L"-td:\" 5\"", ParseOutcome::RunJob, 0, 0, 5, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"targetdev_sign", L"-td:-3x", ParseOutcome::RunJob, 0, 0, -3, MODE_RESTORE, L"FLASH.IMG", L"",
     L"", true, 0, nullptr},
    {"pm_zero_is_no_window", L"-pm:0", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG",
     L"", L"", true, 0, nullptr},
    {"pm_number", L"/pm:17", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE, L"FLASH.IMG", L"", L"",
     true, 17, nullptr},
    {"quoted_icmbr", L"-icmbr:\"/tmp/boot code/mbr.bin\" -icpbr:pbr.bin", ParseOutcome::RunJob, 0,
     0, 1, MODE_RESTORE, L"FLASH.IMG", L"/tmp/boot code/mbr.bin", L"pbr.bin", true, 0, nullptr},
    {"quotes_anywhere", L"my\" \"image.krv", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"my image.krv", L"", L"", true, 0, nullptr},
    {"tab_is_ordinary", L"a\tb", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE, L"a\tb", L"", L"",
     true, 0, nullptr},
    {"second_file_wins", L"first.krv second.krv", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"second.krv", L"", L"", true, 0, nullptr},
    {"modes_last_wins", L"-flatcopy -imgcopy -writeflat", ParseOutcome::RunJob, 0, 0, 1,
     MODE_WRITEFLAT, L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"imgcopy_norestart", L"-IMGCOPY /nor", ParseOutcome::RunJob, 0, 0, 1, MODE_IMGCOPY,
     L"FLASH.IMG", L"", L"", false, 0, nullptr},
    {"norestart_whole_word", L"-norestart -noheader -nh", ParseOutcome::RunJob, 0, 0, 1,
     MODE_RESTORE, L"FLASH.IMG", L"", L"", false, 0, nullptr},
    {"flatcopy_noheader", L"-flatcopy -noheader", ParseOutcome::RunJob, 0, 0, 1, MODE_FLATCOPY,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"double_dash_ignored", L"--flatcopy", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"longer_word_no_match", L"-flatcopyx -imgwrite", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"flatimg_with_file", L"-flatimg image.krv", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"image.krv", L"", L"", true, 0, nullptr},
    {"mode_word_without_dash", L"flatcopy", ParseOutcome::RunJob, 0, 0, 1, MODE_RESTORE,
     L"flatcopy", L"", L"", true, 0, nullptr},
    {"absolute_path", L"-writeflat /srv/images/flash.krv", ParseOutcome::RunJob, 0, 0, 1,
     MODE_WRITEFLAT, L"/srv/images/flash.krv", L"", L"", true, 0, nullptr},
    {"slash_option_still_option", L"/td:3", ParseOutcome::RunJob, 0, 0, 3, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0, nullptr},
    {"icmbr_path_with_slashes", L"/icmbr:/boot/mbr.bin", ParseOutcome::RunJob, 0, 0, 1,
     MODE_RESTORE, L"FLASH.IMG", L"/boot/mbr.bin", L"", true, 0, nullptr},
    {"token_of_99", kLine99.c_str(), ParseOutcome::RunJob, 0, OPT_YES, 1, MODE_RESTORE, k99.c_str(),
     L"", L"", true, 0, nullptr},
    {"version_stops_parsing", L"-imgcopy /VERSION -y", ParseOutcome::Exit, 0, 0, 1, MODE_IMGCOPY,
     L"FLASH.IMG", L"", L"", true, 0, L"vodra 3.03.000"},
    {"token_of_100_refused", kLine100.c_str(), ParseOutcome::Exit, 1, OPT_YES, 1, MODE_RESTORE,
     L"FLASH.IMG", L"", L"", true, 0,
     L"ERROR: A command line argument is longer than 99 characters.\r\n"},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesRunOptions) {
    const ParseCase& c = GetParam();
    FakePlatform host;
    RunOptions options;
    // A value no row expects, so a parser that left the exit code unwritten would fail even where
    // 0 is due.
    int exitCode = -5;
    EXPECT_EQ(ParseCommandLine(c.line, &options, &exitCode), c.outcome);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(options.dwFlags, c.flags);
    EXPECT_EQ(options.nTargetDev, c.device);
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_STREQ(options.szImageFile, c.image);
    EXPECT_STREQ(options.szMbrFile, c.mbr);
    EXPECT_STREQ(options.szPbrFile, c.pbr);
    EXPECT_EQ(options.bRestart, c.restart);
    EXPECT_EQ(options.hWndProgress, c.window);
    // A row without expected text demands silence: an unexpected message fails it.
    if (c.consoleStart == nullptr) {
        EXPECT_EQ(host.console, L"");
    } else {
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the output is not compared.
        EXPECT_EQ(host.console.rfind(c.consoleStart, 0), 0u) << c.name;
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenTest, CursorStopsAtTheCharacterThatEndedTheToken) {
    const wchar_t* line = L"  one \"t w o\"three   ";
    const wchar_t* cursor = line;
    wchar_t token[TOKEN_CHARS];
    // Starts as true so that the check below proves a successful call clears it.
    bool tooLong = true;
    ASSERT_TRUE(GetNextToken(&cursor, token, &tooLong));
    EXPECT_STREQ(token, L"one");
    EXPECT_FALSE(tooLong);
    // Two blanks and "one" fill positions 0 to 4, so the cursor rests on the blank at 5, not past
    // it. The next call has to skip that blank itself.
    EXPECT_EQ(cursor, line + 5);
    ASSERT_TRUE(GetNextToken(&cursor, token, &tooLong));
    // Quotes are dropped and do not end a token: the blanks inside them are kept and "three" joins
    // on directly.
    EXPECT_STREQ(token, L"t w othree");
    // Only blanks remain, which counts as no token rather than an empty one.
    EXPECT_FALSE(GetNextToken(&cursor, token, &tooLong));
}

TEST(InspectWordsTest, ModeFolderAndJson) {
    FakePlatform host;
    struct Case {
        const wchar_t* line;
        RunMode mode;
        bool json;
        const wchar_t* folder;
        const wchar_t* image;
    };
    // The last row shows that mode and folder are separate: -inspect replaces the extract mode,
    // but the folder "out" stays set.
    const Case cases[] = {
        {L"-inspect x.krv", MODE_INSPECT, false, L"", L"x.krv"},
        {L"/INSPECT -Json", MODE_INSPECT, true, L"", L"FLASH.IMG"},
        {L"-inspectx -jsonx", MODE_RESTORE, false, L"", L"FLASH.IMG"},
        {L"-Extract:\"/tmp/a b\" x.krv", MODE_EXTRACT, false, L"/tmp/a b", L"x.krv"},
        {L"-extract:out -inspect", MODE_INSPECT, false, L"out", L"FLASH.IMG"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        // Passed because the parser needs somewhere to write; its value is not compared here.
        int exitCode = -1;
        EXPECT_EQ(ParseCommandLine(c.line, &options, &exitCode), ParseOutcome::RunJob);
        EXPECT_EQ(options.mode, c.mode) << ToUtf8(c.line);
        EXPECT_EQ(options.bJson, c.json) << ToUtf8(c.line);
        EXPECT_STREQ(options.szExtractFolder, c.folder);
        EXPECT_STREQ(options.szImageFile, c.image);
    }
}

// -verify is a whole word in any case; a longer word is ignored, and the word
// without its dash names the image file.
TEST(VerifyOptionTest, IsAWholeWordInAnyCase) {
    struct {
        const wchar_t* line;
        bool verify;
        const wchar_t* image;
    } cases[] = {{L"-verify", true, L"FLASH.IMG"},
                 {L"/VERIFY -writeflat x.img", true, L"x.img"},
                 {L"-verifyx", false, L"FLASH.IMG"},
                 {L"verify", false, L"verify"},
                 {L"", false, L"FLASH.IMG"}};
    for (const auto& c : cases) {
        FakePlatform host;
        RunOptions options;
        int exitCode = -1;
        EXPECT_EQ(ParseCommandLine(c.line, &options, &exitCode), ParseOutcome::RunJob);
        EXPECT_EQ(options.bVerify, c.verify) << ToUtf8(c.line);
        EXPECT_STREQ(options.szImageFile, c.image);
    }
}

TEST(UsageTest, PrintsEveryLineWithCrLf) {
    FakePlatform host;
    PrintUsage();
    const std::wstring& text = host.console;
    EXPECT_EQ(text.rfind(L"Usage:  vodra -devdump\r\n\t\tTo print disk device number and "
                         L"associated CHS parameters.\r\n\r\n",
                         0),
              0u);
    EXPECT_NE(text.find(L"-y\t\t\t\t\tSuppresses confirmation prompts.\r\n-w\t\t\t\t\tWindowed "
                        L"mode.\r\n<imgfile>\t\t\tSpecifies the image file name "
                        L"[FLASH.IMG].\r\n\r\n"),
              std::wstring::npos);
    // The 26 listed lines come first, unchanged; the lines of the later options follow.
    const std::wstring listed = text.substr(0, text.find(L"[FLASH.IMG].\r\n\r\n") + 16);
    // The listed part ends 16 characters after the start of its marker: 12 for "[FLASH.IMG]." and
    // 4 for two line ends. The step of 2 below moves past one pair, so an empty line counts as a
    // line of its own among the 26.
    size_t lines = 0;
    for (size_t at = listed.find(L"\r\n"); at != std::wstring::npos;
         at = listed.find(L"\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, 26u);
    // The later options: -verify first, then the inspection's forms.
    EXPECT_EQ(text.find(L"-verify\t\t\t\tReads the written disk back and compares it (restore, "
                        L"writeflat).\r\n"),
              listed.size());
    // This search and the next two begin where the listed part ends, so a match inside that part
    // would not count. The order of the three among themselves is left open.
    EXPECT_NE(text.find(L"\tvodra -inspect [-json] [<imgfile>]\r\n", listed.size()),
              std::wstring::npos);
    EXPECT_NE(text.find(L"\tvodra -extract:<folder> [<imgfile>]\r\n", listed.size()),
              std::wstring::npos);
    EXPECT_NE(text.find(L"\tvodra -version\r\n\t\tTo print the version and the commit the "
                        L"program was built from.\r\n",
                        listed.size()),
              std::wstring::npos);
    // The count above looks for whole CR LF pairs and would pass over a lone LF; this loop visits
    // each LF and looks at the character before it.
    for (size_t at = text.find(L'\n'); at != std::wstring::npos; at = text.find(L'\n', at + 1))
        EXPECT_EQ(text[at - 1], L'\r') << "a line without CR at " << at;
    // Two line ends in a row: the text closes with an empty line.
    EXPECT_EQ(text.substr(text.size() - 4), L"\r\n\r\n");
}

}  // namespace

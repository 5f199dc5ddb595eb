// The binary's progress window and message boxes on a real terminal: vodra runs in a
// detached tmux session of a fixed size, and the pane is read back as text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/text_format.h"
#include "support/fat_disk.h"
#include "support/images.h"
#include "support/process.h"
#include "ui/terminal_screen.h"

namespace {

constexpr int kCols = 100;
constexpr int kRows = 30;
constexpr char kCaption[] = "ZQ Corvale Imaging Utility V3.03.000";
constexpr char kConfirmTitle[] = "ZQ Corvale Imaging Tool, Version 3.03.000";
constexpr char kRebootTitle[] = "ZQ Tavix Thin Client Imaging Tool, Version 3.03.000";

using Screen = std::vector<std::wstring>;

bool Shows(const Screen& screen, const std::string& text) {
    std::wstring wide = FromUtf8(text);
    for (const std::wstring& row : screen)
        if (row.find(wide) != std::wstring::npos)
            return true;
    return false;
}

// The text on one row, or wrapped at a blank onto the next row, both parts starting
// in the same column.
bool ShowsWrapped(const Screen& screen, const std::string& text) {
    if (Shows(screen, text))
        return true;
    const std::wstring wide = FromUtf8(text);
    for (size_t cut = wide.find(L' '); cut != std::wstring::npos; cut = wide.find(L' ', cut + 1)) {
        const std::wstring head = wide.substr(0, cut), tail = wide.substr(cut + 1);
        for (size_t y = 0; y + 1 < screen.size(); ++y) {
            const size_t x = screen[y].find(head);
            if (x != std::wstring::npos && screen[y + 1].find(tail) == x)
                return true;
        }
    }
    return false;
}

std::string Joined(const Screen& screen) {
    std::string all;
    for (const std::wstring& row : screen) all += ToUtf8(row) + "\n";
    return all;
}

// The first progress bar on the screen: a row "[...]" of filled ('#' or a block)
// and empty ('-' or a shaded block) cells. {filled, empty}; {0, 0} without one.
std::pair<int, int> Bar(const Screen& screen) {
    for (const std::wstring& row : screen) {
        size_t open = row.find(L'[');
        size_t close = open == std::wstring::npos ? open : row.find(L']', open);
        if (close == std::wstring::npos || close == open + 1)
            continue;
        int full = 0, empty = 0;
        bool bar = true;
        for (size_t i = open + 1; i < close && bar; ++i) {
            wchar_t c = row[i];
            if (c == L'#' || c == L'\x2588')
                ++full;
            else if (c == L'-' || c == L'\x2591')
                ++empty;
            else
                bar = false;
        }
        if (bar)
            return {full, empty};
    }
    return {0, 0};
}

// Blank columns and rows around everything drawn: {left, right, top, bottom}.
struct Margins {
    int left = 0, right = 0, top = 0, bottom = 0;
};
Margins MarginsOf(const Screen& screen) {
    int minX = kCols, maxX = -1, minY = kRows, maxY = -1;
    for (int y = 0; y < static_cast<int>(screen.size()); ++y) {
        const std::wstring& row = screen[static_cast<size_t>(y)];
        for (int x = 0; x < static_cast<int>(row.size()); ++x) {
            if (row[static_cast<size_t>(x)] == L' ')
                continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    return {minX, kCols - 1 - maxX, minY, kRows - 1 - maxY};
}

// One detached tmux server of its own, on a socket in the test's directory; killed
// with everything in it when the test ends, however it ends.
class Tmux {
  public:
    explicit Tmux(const TempDir& dir) : socket_(dir.File("tmux.sock")) {}
    ~Tmux() {
        if (started_)
            Run({"kill-server"});
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    bool Start(const std::string& script) {
        started_ = true;
        return Run({"new-session", "-d", "-s", "vodra", "-x", std::to_string(kCols), "-y",
                    std::to_string(kRows), "sh " + script})
                   .exitCode == 0;
    }
    Screen Capture() {
        ProcessResult r = Run({"capture-pane", "-p", "-t", "vodra"});
        Screen screen;
        std::wstring text = FromUtf8(r.out);
        size_t at = 0;
        while (at < text.size() && static_cast<int>(screen.size()) < kRows) {
            size_t end = text.find(L'\n', at);
            if (end == std::wstring::npos)
                end = text.size();
            screen.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        screen.resize(kRows);
        return screen;
    }
    // A value of the pane's state, e.g. "#{alternate_on}".
    std::string Display(const std::string& format) {
        std::string out = Run({"display-message", "-p", "-t", "vodra", format}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "vodra"};
        args.insert(args.end(), keys.begin(), keys.end());
        Run(args);
    }
    // Captures until the condition holds; the last capture either way.
    Screen WaitFor(const std::function<bool(const Screen&)>& condition) {
        Screen screen;
        for (int i = 0; i < 1000; ++i) {
            screen = Capture();
            if (condition(screen))
                return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return screen;
    }

  private:
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", socket_});
        ProcessOptions options;
        options.unsetEnv = {"TMUX"};
        options.timeoutSeconds = 20;
        return RunProcess(args, options);
    }
    std::string socket_;
    bool started_ = false;
};

// What a job starts from.
enum class JobSetup {
    kFlatImage,    // an empty file disk and "flat.img", a headerless flat image
    kKrvImage,     // an empty file disk and "image.krv", captured from a flash volume
    kFlashVolume,  // the file disk holds a FAT16 flash volume with tens of MB of files
};

// One run of vodra in its own tmux session, with a file disk and an image in a
// directory of its own.
class Session {
  public:
    // A file disk of diskSectors sectors and, for a flat image, one of imageSectors.
    Session(u32 diskSectors, u32 imageSectors, JobSetup setup = JobSetup::kFlatImage)
        : setup_(setup) {
        if (setup == JobSetup::kFlatImage) {
            WriteBytes(disk_, std::vector<u8>(static_cast<size_t>(diskSectors) * 512, 0));
            image_ = PatternSectors(imageSectors, 5);
            WriteBytes(dir_.File("flat.img"), image_);
            return;
        }
        missing_ = MissingFatTool();
        if (!missing_.empty())
            return;
        const bool capture = setup == JobSetup::kFlashVolume;
        const FatDiskShape volume = {capture ? diskSectors / 2048 : 32, 8, 32};
        MakeFlashTree(tree_, {"[Image]\r\nModDate=01/01/2024 00:00\r\n", volume.sectorsPerCluster,
                              capture ? 96u << 20 : 2u << 20});
        if (capture) {
            // A volume large enough that the capture's window stays up for a while.
            geometry_.clear();
            prepareError_ = MakeFatDisk(disk_, volume, tree_);
            diskHash_ = Sha256(disk_);
            return;
        }
        geometry_ = ",heads=16,sectors=63";
        WriteBytes(disk_, std::vector<u8>(static_cast<size_t>(diskSectors) * 512, 0));
        WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
        env_["VODRA_BIOS_AREA"] = dir_.File("bios.bin");
        const std::string source = dir_.File("source.img");
        prepareError_ = MakeFatDisk(source, volume, tree_);
        if (!prepareError_.empty())
            return;
        ProcessOptions options;
        options.env = {{"VODRA_DSK1", source},
                       {"VODRA_NO_PAUSE", "1"},
                       {"VODRA_DEBUG_OUTPUT", dir_.File("debug.log")}};
        options.unsetEnv = {"VODRA_RESET"};
        ProcessResult r =
            RunProcess({VodraBinary(), "-imgcopy", "-norestart", dir_.File("image.krv")}, options);
        if (r.exitCode != 0)
            prepareError_ = "the capture of the image failed: " + r.out + r.err;
    }
    // The peer tool a setup needs and the machine lacks, or ""; what else kept the
    // setup from being made, or "".
    const std::string& Missing() const { return missing_; }
    const std::string& PrepareError() const { return prepareError_; }

    // Runs vodra with args in the pane after a line of the shell's own; its exit code
    // goes to a file, its process number to another, the tty's modes from before and
    // after it to two more, and the pane stays open after it for the last capture. A
    // Ctrl-C typed in the pane ends vodra alone: the shell carries on.
    bool Launch(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
        std::string command = "echo $$ > '" + dir_.File("pid") + "'\nexec '" + VodraBinary() + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        command += "\n";
        WriteBytes(dir_.File("vodra.sh"), std::vector<u8>(command.begin(), command.end()));
        std::string script = "cd '" + dir_.path() + "'\n" + "unset VODRA_RESET\n" +
                             "export VODRA_DSK1='" + disk_ + geometry_ + "'\n" +
                             "export VODRA_DEBUG_OUTPUT='" + dir_.File("debug.log") + "'\n" +
                             "export LC_ALL=C.UTF-8\n" + "export VODRA_NO_PAUSE=1\n";
        for (const auto& [k, v] : env_) script += "export " + k + "='" + v + "'\n";
        for (const auto& [k, v] : env) script += "export " + k + "='" + v + "'\n";
        script += "trap : INT\necho '" + std::string(kShellLine) + "'\n";
        script += "stty -g > '" + dir_.File("modes.before") + "'\n";
        script += "sh '" + dir_.File("vodra.sh") + "'" + redirect_;
        script += "\necho $? > '" + dir_.File("rc.tmp") + "'\nstty -g > '" +
                  dir_.File("modes.after") + "'\nmv '" + dir_.File("rc.tmp") + "' '" +
                  dir_.File("rc") + "'\nexec sleep 120\n";
        WriteBytes(dir_.File("run.sh"), std::vector<u8>(script.begin(), script.end()));
        return tmux_.Start(dir_.File("run.sh"));
    }
    // The line the pane's shell prints before vodra starts.
    static constexpr char kShellLine[] = "The shell of the pane, before vodra.";

    // Sends vodra a signal; false when it never said which process it is.
    bool Signal(int signo) {
        std::vector<u8> pid;
        for (int i = 0; i < 500 && (pid = ReadBytes(dir_.File("pid"))).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int number = std::atoi(std::string(pid.begin(), pid.end()).c_str());
        return number > 0 && kill(number, signo) == 0;
    }
    // The tty's modes after vodra are those from before it.
    bool ModesKept() {
        const std::vector<u8> before = ReadBytes(dir_.File("modes.before"));
        return !before.empty() && before == ReadBytes(dir_.File("modes.after"));
    }
    // Shell redirections after the command, e.g. a descriptor for a calling program.
    void Redirect(const std::string& redirect) { redirect_ = " " + redirect; }

    bool Finished() { return !ReadBytes(dir_.File("rc")).empty(); }
    // The exit code once vodra has ended; -1 if it does not end within the wait.
    int ExitCode() {
        for (int i = 0; i < 1500 && !Finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<u8> rc = ReadBytes(dir_.File("rc"));
        return rc.empty() ? -1 : std::atoi(std::string(rc.begin(), rc.end()).c_str());
    }
    // The job's result is there: the flat image on the disk; the restored volume,
    // clean and holding the tree; or a sealed KRV image beside an unchanged volume.
    bool DiskWritten() {
        if (setup_ == JobSetup::kFlashVolume)
            return CaptureComplete();
        if (setup_ == JobSetup::kKrvImage)
            return RestoreComplete();
        std::vector<u8> after = ReadBytes(disk_);
        return after.size() >= image_.size() &&
               std::equal(image_.begin(), image_.end(), after.begin());
    }
    std::string FileText(const std::string& name) {
        std::vector<u8> b = ReadBytes(dir_.File(name));
        return std::string(b.begin(), b.end());
    }
    std::string File(const std::string& name) { return dir_.File(name); }
    Tmux& tmux() { return tmux_; }

  private:
    bool RestoreComplete() {
        const u32 start = PartitionStart(disk_);
        if (start == 0 || CheckVolume(disk_, start, dir_.File("check.img")).exitCode != 0)
            return false;
        const std::string out = dir_.File("restored");
        return ExtractTree(disk_, start, out).empty() &&
               DiffTrees(tree_, out, {"IMAGE.INI", kProfileFolder}).exitCode == 0;
    }
    bool CaptureComplete() {
        std::ifstream image(dir_.File("image.krv"), std::ios::binary);
        std::vector<u8> header(512);
        if (!image.read(reinterpret_cast<char*>(header.data()), 512) || Sha256(disk_) != diskHash_)
            return false;
        u8 sum = 0;
        for (size_t i = 0; i < 512; ++i) sum = static_cast<u8>(sum + header[i]);
        return sum == 0 && header[510] == 3 &&
               std::string(header.begin() + 2, header.begin() + 14) == "!ZQ_LMT_STAR";
    }

    TempDir dir_;
    Tmux tmux_{dir_};
    JobSetup setup_;
    std::string disk_ = dir_.File("disk.img");
    std::string geometry_ = ",heads=1,sectors=1";
    std::string tree_ = dir_.File("tree");
    std::map<std::string, std::string> env_;
    std::vector<u8> image_;
    std::string redirect_;
    std::string missing_, prepareError_, diskHash_;
};

class WindowTmuxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTool("tmux"))
            GTEST_SKIP() << "tmux is not installed; the window tests need a terminal to draw on";
        if (!TerminalBuiltIn())
            GTEST_SKIP() << "vodra is built without ncurses and draws no window on a terminal";
    }
};

// The moment of the run at which a test holds it (VODRA_HOLD_AT) to look at the
// window: the job has returned, and its window still shows how it ended.
constexpr char kJobDone[] = "job-done";

// What a job shows in the window at its end, held there at the run's job-done
// moment, or, for a job not held, while it runs. Further jobs join the table with
// their own arguments and texts.
struct WindowJob {
    const char* name;
    const char* locale;
    u32 diskSectors;
    u32 imageSectors;
    std::vector<std::string> args;  // after "-w -y -norestart"; "flat.img" is the image
    const char* topMessage;         // the top message, or a line of it
    const char* finalStatus;
    int exitCode;
    JobSetup setup = JobSetup::kFlatImage;
    bool heldAtEnd = true;  // false: the run goes on and closes the window when the job is done
};

const WindowJob kJobs[] = {
    {"writeflat_utf8",
     "C.UTF-8",
     20100,
     20000,
     {"-writeflat", "flat.img"},
     "One moment please, while your flash disk is formatted",
     "Operation completed successfully in",
     0},
    {"writeflat_plain_terminal",
     "C",
     20100,
     20000,
     {"-writeflat", "flat.img"},
     "and the factory installation is restored....",
     "Operation completed successfully in",
     0},
    {"krv_restore",
     "C.UTF-8",
     65536,
     0,
     {"image.krv"},
     "One moment please, while your flash disk is formatted and the factory installation is "
     "restored....",
     "Completed successfully! (",
     0,
     JobSetup::kKrvImage},
    {"krv_capture",
     "C.UTF-8",
     262144,
     0,
     {"-imgcopy", "image.krv"},
     "Copying volume to KRV file, one moment please...",
     "Copying folder and data areas...",
     0,
     JobSetup::kFlashVolume,
     false},
};

// The window as the job leaves it: the final status and a full bar; for a job that
// closes its window at once, the window while the job runs, its top message and the
// status of its main phase shown.
bool ShowsJobEnd(const WindowJob& job, const Screen& s) {
    if (!Shows(s, job.finalStatus))
        return false;
    const std::pair<int, int> bar = Bar(s);
    if (job.heldAtEnd)
        return bar.first > 0 && bar.second == 0;
    return bar.first + bar.second > 0 && ShowsWrapped(s, job.topMessage);
}

void PrintTo(const WindowJob& job, std::ostream* out) {
    *out << job.name;
}

class WindowJobTest : public WindowTmuxTest, public ::testing::WithParamInterface<WindowJob> {};

TEST_P(WindowJobTest, WindowFollowsTheJobAndCloses) {
    const WindowJob& job = GetParam();
    Session run(job.diskSectors, job.imageSectors, job.setup);
    if (!run.Missing().empty())
        GTEST_SKIP() << run.Missing() << " is missing; the job needs a FAT16 volume made by peers";
    ASSERT_EQ(run.PrepareError(), "");
    std::vector<std::string> args = {"-w", "-y", "-norestart"};
    args.insert(args.end(), job.args.begin(), job.args.end());
    std::map<std::string, std::string> env = {{"LC_ALL", job.locale}};
    if (job.heldAtEnd)
        env["VODRA_HOLD_AT"] = kJobDone;
    ASSERT_TRUE(run.Launch(args, env));

    Screen end =
        run.tmux().WaitFor([&](const Screen& s) { return run.Finished() || ShowsJobEnd(job, s); });
    ASSERT_TRUE(ShowsJobEnd(job, end)) << Joined(end);
    EXPECT_TRUE(Shows(end, kCaption)) << Joined(end);
    EXPECT_TRUE(ShowsWrapped(end, job.topMessage)) << Joined(end);
    Margins m = MarginsOf(end);
    EXPECT_LE(std::abs(m.left - m.right), 1) << Joined(end);
    EXPECT_LE(std::abs(m.top - m.bottom), 1) << Joined(end);

    // Enter and Escape are no dialog keys here: the window stays until the run goes on
    // from its hold and closes it. A job not held may be gone by now.
    if (job.heldAtEnd) {
        run.tmux().Keys({"Escape", "Enter"});
        for (int i = 0; i < 5; ++i) {
            Screen s = run.tmux().Capture();
            EXPECT_FALSE(run.Finished());
            EXPECT_TRUE(Shows(s, kCaption)) << Joined(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        ASSERT_TRUE(run.Signal(SIGCONT));
    }

    EXPECT_EQ(run.ExitCode(), job.exitCode);
    Screen after = run.tmux().Capture();
    EXPECT_FALSE(Shows(after, kCaption)) << Joined(after);
    EXPECT_TRUE(run.DiskWritten());
}

INSTANTIATE_TEST_SUITE_P(Jobs, WindowJobTest, ::testing::ValuesIn(kJobs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTmuxTest, ConsoleTextWaitsUntilTheWindowHasClosed) {
    Session run(100, 200);  // too small: the job prints its error on the console
    ASSERT_TRUE(run.Launch({"-w", "-y", "-norestart", "-writeflat", "flat.img"}));
    EXPECT_EQ(run.ExitCode(), 4);
    // Printed while the window owned the terminal, the text would have gone with the
    // window's screen; held, it stands on the terminal's own screen afterwards.
    Screen after = run.tmux().WaitFor(
        [](const Screen& s) { return Shows(s, "***ERROR*** The target disk is too small!"); });
    EXPECT_TRUE(Shows(after, "***ERROR*** The target disk is too small!")) << Joined(after);
    EXPECT_FALSE(Shows(after, kCaption));
    EXPECT_FALSE(run.DiskWritten());
}

TEST_F(WindowTmuxTest, ConfirmationBox) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        int exitCode;
    };
    const Case cases[] = {
        {"enter_on_ok", {"Enter"}, 0},
        {"escape", {"Escape"}, 1},
        {"tab_to_cancel", {"Tab", "Enter"}, 1},
        {"right_and_back", {"Right", "Left", "Enter"}, 0},
        {"down_to_cancel", {"Down", "Enter"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session run(100, 40);
        ASSERT_TRUE(run.Launch({"-w", "-norestart", "-writeflat", "flat.img"}));
        Screen box = run.tmux().WaitFor(
            [](const Screen& s) { return Shows(s, "Press OK to continue or CANCEL to abort"); });
        ASSERT_TRUE(Shows(box, kConfirmTitle)) << Joined(box);
        EXPECT_TRUE(Shows(box, "WARNING! This utility will FORMAT")) << Joined(box);
        EXPECT_TRUE(Shows(box, "[>  OK  <]")) << Joined(box);
        EXPECT_TRUE(Shows(box, "[ Cancel ]")) << Joined(box);
        run.tmux().Keys(c.keys);
        EXPECT_EQ(run.ExitCode(), c.exitCode);
        EXPECT_EQ(run.DiskWritten(), c.exitCode == 0);
        Screen after = run.tmux().Capture();
        EXPECT_FALSE(Shows(after, kConfirmTitle)) << Joined(after);
        EXPECT_FALSE(Shows(after, kCaption)) << Joined(after);
    }
}

// Without -y and without -norestart: the confirmation, the job, then the reboot
// notice after the progress window has gone. VODRA_RESET is unset, so the reset
// is only written to the debug output.
TEST_F(WindowTmuxTest, RebootNoticeProceedsOnEitherButton) {
    const std::vector<std::vector<std::string>> presses = {{"Enter"}, {"Escape"}, {"Tab", "Enter"}};
    for (const auto& keys : presses) {
        SCOPED_TRACE(keys.back() + " after " + keys.front());
        Session run(100, 40);
        ASSERT_TRUE(run.Launch({"-w", "-writeflat", "flat.img"}));
        Screen confirm =
            run.tmux().WaitFor([](const Screen& s) { return Shows(s, kConfirmTitle); });
        ASSERT_TRUE(Shows(confirm, kConfirmTitle)) << Joined(confirm);
        run.tmux().Keys({"Enter"});
        Screen notice = run.tmux().WaitFor([](const Screen& s) { return Shows(s, kRebootTitle); });
        ASSERT_TRUE(Shows(notice, kRebootTitle)) << Joined(notice);
        EXPECT_TRUE(Shows(notice, "The system will now be rebooted.")) << Joined(notice);
        EXPECT_TRUE(Shows(notice, "Press OK to continue...")) << Joined(notice);
        EXPECT_FALSE(Shows(notice, kCaption)) << "the progress window closed before\n"
                                              << Joined(notice);
        run.tmux().Keys(keys);
        EXPECT_EQ(run.ExitCode(), 0);
        EXPECT_TRUE(run.DiskWritten());
        EXPECT_NE(run.FileText("debug.log").find("reset requested"), std::string::npos);
    }
}

// A calling program's channel with -w: the prompts are boxes on the terminal, the
// messages go to the channel, and no progress window is drawn.
TEST_F(WindowTmuxTest, CallerChannelWithWindowedPrompts) {
    Session run(100, 40);
    run.Redirect("3>'" + run.File("caller.txt") + "'");
    ASSERT_TRUE(run.Launch({"-w", "-pm:3", "-writeflat", "flat.img"}));
    Screen confirm = run.tmux().WaitFor([](const Screen& s) { return Shows(s, kConfirmTitle); });
    ASSERT_TRUE(Shows(confirm, kConfirmTitle)) << Joined(confirm);
    EXPECT_FALSE(Shows(confirm, kCaption));
    run.tmux().Keys({"Enter"});
    Screen notice = run.tmux().WaitFor([](const Screen& s) { return Shows(s, kRebootTitle); });
    ASSERT_TRUE(Shows(notice, kRebootTitle)) << Joined(notice);
    run.tmux().Keys({"Escape"});
    EXPECT_EQ(run.ExitCode(), 0);
    std::string caller = run.FileText("caller.txt");
    EXPECT_NE(caller.find("STATUS Performing FLATCOPY to target device...\n"), std::string::npos)
        << caller;
    EXPECT_NE(caller.find("PROGRESS 100\n"), std::string::npos) << caller;
    EXPECT_NE(caller.find("DONE\n"), std::string::npos) << caller;
    EXPECT_TRUE(run.DiskWritten());
}

// A calling program's channel alone: the prompts stay on the console.
TEST_F(WindowTmuxTest, CallerChannelWithConsolePrompts) {
    Session run(100, 40);
    run.Redirect("3>'" + run.File("caller.txt") + "'");
    ASSERT_TRUE(run.Launch({"-pm:3", "-writeflat", "flat.img"}));
    Screen prompt = run.tmux().WaitFor(
        [](const Screen& s) { return Shows(s, "Type NO to exit, or YES to continue:"); });
    ASSERT_TRUE(Shows(prompt, "Type NO to exit, or YES to continue:")) << Joined(prompt);
    EXPECT_FALSE(Shows(prompt, kConfirmTitle));
    run.tmux().Keys({"yes", "Enter"});
    Screen notice = run.tmux().WaitFor(
        [](const Screen& s) { return Shows(s, "Press <enter> to continue..."); });
    ASSERT_TRUE(Shows(notice, "Press <enter> to continue...")) << Joined(notice);
    run.tmux().Keys({"Enter"});
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_NE(run.FileText("caller.txt").find("DONE\n"), std::string::npos);
}

// Where a run stands when it is interrupted, with the window or a box on the terminal.
struct InterruptMoment {
    const char* name;
    u32 diskSectors;
    u32 imageSectors;
    std::vector<std::string> args;
    const char* shown;                   // on the screen once the moment has come
    std::vector<std::string> keysAfter;  // what the operator presses after the interrupt
    bool duringJob;           // a job holds the interrupt back, and the run ends once it is done
    const char* holdAt = "";  // VODRA_HOLD_AT: where the run waits for the interrupt
};

const InterruptMoment kMoments[] = {
    {"confirmation_box",
     100,
     40,
     {"-w", "-norestart", "-writeflat", "flat.img"},
     "Press OK to continue or CANCEL to abort",
     {},
     false},
    {"error_box",
     100,
     40,
     {"-w", "-norestart", "-writeflat", "missing.img"},
     "ERROR: The image file does not exist.",
     {},
     false},
    // Held where the job is done, with its final status in the window.
    {"progress_window",
     20100,
     20000,
     {"-w", "-y", "-norestart", "-writeflat", "flat.img"},
     "Operation completed successfully in",
     {},
     true,
     kJobDone},
    // A flat image is no KRV image: the restore's error box, which the operator closes.
    {"job_error_box",
     100,
     40,
     {"-w", "-y", "-norestart", "flat.img"},
     "***ERROR*** invalid settings in image file MBR.",
     {"Enter"},
     true},
};

struct Interruption {
    const char* name;
    int signal;
    bool typed;  // Ctrl-C at the terminal rather than a signal sent to the process
};

const Interruption kInterruptions[] = {
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
    {"ctrl_c", SIGINT, true},
};

void PrintTo(const InterruptMoment& moment, std::ostream* out) {
    *out << moment.name;
}

void PrintTo(const Interruption& interruption, std::ostream* out) {
    *out << interruption.name;
}

class InterruptedWindowTest
    : public WindowTmuxTest,
      public ::testing::WithParamInterface<std::tuple<InterruptMoment, Interruption>> {};

// However the run ends, the terminal is the shell's again: its normal screen with the
// text from before the run, a visible cursor, the tty's modes as they were, and the
// exit code of the signal.
TEST_P(InterruptedWindowTest, TerminalIsGivenBack) {
    // Named references, not a structured binding: lambdas below capture them.
    const auto& moment = std::get<0>(GetParam());
    const auto& interruption = std::get<1>(GetParam());
    Session run(moment.diskSectors, moment.imageSectors);
    ASSERT_TRUE(run.Launch(moment.args, {{"VODRA_HOLD_AT", moment.holdAt}}));
    Screen up = run.tmux().WaitFor([&](const Screen& s) { return Shows(s, moment.shown); });
    ASSERT_TRUE(Shows(up, moment.shown)) << Joined(up);
    ASSERT_EQ(run.tmux().Display("#{alternate_on} #{cursor_flag}"), "1 0");

    if (interruption.typed)
        run.tmux().Keys({"C-c"});
    else
        ASSERT_TRUE(run.Signal(interruption.signal));
    if (!moment.keysAfter.empty())
        run.tmux().Keys(moment.keysAfter);

    EXPECT_EQ(run.ExitCode(), 128 + interruption.signal);
    Screen after = run.tmux().WaitFor([&](const Screen& s) {
        return run.tmux().Display("#{alternate_on}") == "0" && Shows(s, Session::kShellLine);
    });
    EXPECT_EQ(run.tmux().Display("#{alternate_on}"), "0");
    EXPECT_EQ(run.tmux().Display("#{cursor_flag}"), "1");
    EXPECT_TRUE(Shows(after, Session::kShellLine)) << Joined(after);
    EXPECT_FALSE(Shows(after, kCaption)) << Joined(after);
    EXPECT_FALSE(Shows(after, kConfirmTitle)) << Joined(after);
    EXPECT_FALSE(Shows(after, kRebootTitle)) << Joined(after);
    EXPECT_TRUE(run.ModesKept());
    if (moment.duringJob) {
        const std::string said =
            "Interrupted (signal " + std::to_string(interruption.signal) + ").";
        EXPECT_TRUE(Shows(after, said)) << Joined(after);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, InterruptedWindowTest,
                         ::testing::Combine(::testing::ValuesIn(kMoments),
                                            ::testing::ValuesIn(kInterruptions)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A terminal that cannot place a cursor: no window, the console says so once.
TEST_F(WindowTmuxTest, TerminalWithoutCursorAddressingUsesTheConsole) {
    Session run(100, 40);
    ASSERT_TRUE(
        run.Launch({"-w", "-y", "-norestart", "-writeflat", "flat.img"}, {{"TERM", "dumb"}}));
    EXPECT_EQ(run.ExitCode(), 0);
    Screen after = run.tmux().WaitFor([](const Screen& s) { return Shows(s, "100% completed."); });
    EXPECT_TRUE(Shows(after, "The progress window cannot be shown; using the console."))
        << Joined(after);
    EXPECT_TRUE(Shows(after, "100% completed.")) << Joined(after);
    EXPECT_TRUE(run.DiskWritten());
}

}  // namespace

// The binary end to end: device listing, guard, confirmation, reboot step, exit
// codes and the calling program's channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/texts.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "build_commit.h"
#include "support/images.h"
#include "support/process.h"

namespace {

// A disk of 125000 sectors, the size whose geometry the device listing shows; the
// jobs' cases write their 20-sector image onto a disk of kJobDiskSectors.
constexpr size_t kListedDiskSectors = 125000;
constexpr size_t kJobDiskSectors = 64;

// Each test gets its own temporary folder with a disk file and an image file, and runs the binary
// as a child process that learns of the disk through its environment. Results are judged from exit
// code, output, the disk file's bytes and the debug log.
class RunBinaryTest : public ::testing::Test {
  protected:
    // The image is bare sectors without a header signature, which is why
    // CallerChannelReceivesLines expects the NOHEADER warning.
    void SetUp() override {
        disk_ = dir_.File("dsk1.img");
        WriteDisk(kJobDiskSectors);
        image_ = dir_.File("flat.img");
        WriteBytes(image_, PatternSectors(20));
    }
    // An empty disk whose MBR holds the signature and a partition starting at sector 32.
    void WriteDisk(size_t sectors) {
        // sectors must be at least 1, since the stores below reach up to byte 511.
        std::vector<u8> bytes(sectors * 512, 0);
        // Little-endian, so byte 510 becomes 0x55 and byte 511 0xAA. Offset 454 is the start
        // sector field of the first partition entry (446 + 8).
        StoreLe16(&bytes[510], 0xAA55);
        StoreLe32(&bytes[454], 32);
        WriteBytes(disk_, bytes);
    }
    // No test here looks at the pause after a job's success text.
    ProcessOptions Options() {
        // Returns a new object on each call, so a test can change its input or environment without
        // affecting another run.
        ProcessOptions o;
        o.env["VODRA_DSK1"] = disk_;
        o.env["VODRA_NO_PAUSE"] = "1";
        o.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
        // Variables set in the shell that starts the tests must not reach the child: they could
        // name further disks or a reset command. DevdumpListsTheDisks also needs disks 2 to 9 to
        // be absent.
        o.unsetEnv = {"VODRA_RESET", "VODRA_DSK2", "VODRA_DSK3", "VODRA_DSK4", "VODRA_DSK5",
                      "VODRA_DSK6",  "VODRA_DSK7", "VODRA_DSK8", "VODRA_DSK9"};
        return o;
    }
    // args is taken by value, so putting the binary's path in front leaves the caller's list as it
    // was.
    ProcessResult Run(std::vector<std::string> args, const ProcessOptions& o) {
        args.insert(args.begin(), VodraBinary());
        return RunProcess(args, o);
    }
    // Has content to read only after a Run whose options name this log, as those from Options()
    // do.
    std::string DebugLog() {
        std::vector<u8> b = ReadBytes(dir_.File("debug.log"));
        return std::string(b.begin(), b.end());
    }
    TempDir dir_;
    std::string disk_, image_;
};

TEST_F(RunBinaryTest, DevdumpListsTheDisks) {
    WriteDisk(kListedDiskSectors);
    ProcessResult r = Run({"-devdump"}, Options());
    EXPECT_EQ(r.exitCode, 0);
    // The total counts whole cylinders only: 125000 / (255 * 32) gives 15 (0xF), and 15 * 255 * 32
    // = 122400 = 0x1DE20, less than the disk's 125000 sectors.
    std::string expected = "\\DSK1: TS:0001DE20 BS:0200 CYLS:000F TRKS:FF SECS:20\r\n";
    for (int n = 2; n <= 9; ++n) expected += "DSK" + std::to_string(n) + ": <no device>\r\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(RunBinaryTest, VersionNamesTheBannersVersionAndTheCommit) {
    // With -y and an image on the command line a job could start unasked; the equal digests show
    // that -version wins and the disk stays untouched.
    const std::string before = Sha256(disk_);
    ProcessResult r = Run({"-version", "-y", image_}, Options());
    EXPECT_EQ(r.exitCode, 0);
    const std::string commit = ToUtf8(VODRA_BUILD_COMMIT);
    EXPECT_EQ(r.out,
              commit.empty() ? "vodra 3.03.000\n" : "vodra 3.03.000 (commit " + commit + ")\n");
    EXPECT_NE(ToUtf8(TextFormat(TextId::Banner)).find("Version 3.03.000\n"), std::string::npos);
    EXPECT_EQ(Sha256(disk_), before);
    // A build from a checkout names a commit of that checkout.
    if (HaveTool("git") && RunShell("test \"$(git -C '" VODRA_SOURCE_DIR
                                    "' rev-parse --show-toplevel 2>/dev/null)\" = "
                                    "\"$(cd '" VODRA_SOURCE_DIR "' && pwd -P)\"") == 0) {
        // Reached only if the source folder is itself the top of a checkout. A tree unpacked
        // inside another repository yields that repository's top instead, and an empty commit is
        // then accepted.
        ASSERT_FALSE(commit.empty());
        EXPECT_EQ(RunShell("git -C '" VODRA_SOURCE_DIR "' cat-file -e '" + commit + "^{commit}'"),
                  0);
    }
}

TEST_F(RunBinaryTest, WindowedDevdumpStillUsesTheConsole) {
    WriteDisk(kListedDiskSectors);
    ProcessResult r = Run({"-w", "-devdump"}, Options());
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("\\DSK1: TS:0001DE20", 0), 0u) << r.out;
}

TEST_F(RunBinaryTest, ExitCodesOfTheGuard) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* outContains;
        bool written;
    };
    const std::string missing = dir_.File("missing.img");
    const Case cases[] = {
        {"missing_image_with_y",
         {"-writeflat", "-y", "-nor", missing},
         "",
         1,
         "ERROR: The image file does not exist.",
         false},
        {"missing_image_restore",
         {"-y", missing},
         "",
         1,
         "ERROR: The image file does not exist.",
         false},
        {"declined",
         {"-writeflat", "-nor", image_},
         "no\n",
         1,
         "Type NO to exit, or YES to continue: ",
         false},
        {"end_of_input_is_no", {"-writeflat", "-nor", image_}, "", 1, "End of input", false},
        {"asks_again",
         {"-writeflat", "-nor", image_},
         "maybe\nYES\n",
         0,
         "Type NO to exit, or YES to continue: Type NO to exit, or YES to continue: ",
         true},
        {"yes_proceeds",
         {"-writeflat", "-nor", image_},
         "yes\n",
         0,
         "Operation completed successfully",
         true},
        {"usage", {"/?", "-writeflat", image_}, "", 0, "Usage:  vodra -devdump\r\n", false},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so that a first byte other than 0 afterwards can only come from
        // this case's job.
        WriteBytes(disk_, std::vector<u8>(kJobDiskSectors * 512, 0));
        ProcessOptions o = Options();
        o.input = c.input;
        ProcessResult r = Run(c.args, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.outContains), std::string::npos) << c.name << "\n" << r.out;
        std::vector<u8> after = ReadBytes(disk_);
        EXPECT_EQ(after[0] != 0, c.written) << c.name;
        // Position 0 means that nothing is printed ahead of the banner. The usage case is the one
        // that shows none.
        bool banner = r.out.find("ZQ Corvale Imaging Tool, Version 3.03.000\n") == 0;
        EXPECT_EQ(banner, std::string(c.name) != "usage") << c.name;
    }
}

TEST_F(RunBinaryTest, TooLongArgumentIsRefusedWhole) {
    // The name alone has 120 characters, over the limit of 99 wherever the temporary folder lies.
    // No such file exists, yet the length is what gets reported, so that check comes before the
    // one for a missing image.
    std::string longName = dir_.File(std::string(120, 'n'));
    ProcessResult r = Run({"-writeflat", "-y", longName}, Options());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "ERROR: A command line argument is longer than 99 characters.\r\n");
}

TEST_F(RunBinaryTest, SuccessAsksForTheResetAndFailureDoesNot) {
    std::string marker = dir_.File("reset-ran");
    ProcessOptions o = Options();
    // Options() lists this variable in unsetEnv too, so the marker can appear only if RunProcess
    // lets env win over unsetEnv.
    o.env["VODRA_RESET"] = "touch '" + marker + "'";
    o.input = "\n";
    ProcessResult r = Run({"-writeflat", "-y", image_}, o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the reset command did not run";
    EXPECT_EQ(r.out.find("The system will now be rebooted"), std::string::npos);

    // The marker of the first run must go, or the last check of this test would find it and take
    // it for a reset after the failed job.
    unlink(marker.c_str());
    o.env.erase("VODRA_RESET");
    o.unsetEnv.push_back("VODRA_RESET");
    // Without -y the first line answers the confirmation; the empty second line answers the prompt
    // to press enter before the reboot.
    o.input = "yes\n\n";
    r = Run({"-writeflat", image_}, o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("The system will now be rebooted.\r\n\r\nPress <enter> to continue..."),
              std::string::npos);
    EXPECT_NE(DebugLog().find("reset requested"), std::string::npos);

    // 1000 bytes are one sector of 512 and 488 bytes over. The job on this image ends with 4,
    // distinct from the guard's 1.
    WriteBytes(image_, std::vector<u8>(1000, 1));
    o.env["VODRA_RESET"] = "touch '" + marker + "'";
    r = Run({"-writeflat", "-y", image_}, o);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a failed job must not reset";
}

TEST_F(RunBinaryTest, CallerChannelReceivesLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ProcessOptions o = Options();
    // The descriptor has to stay open in the child under the same number, because -pm passes that
    // number as text.
    o.keepFds = {fds[1]};
    ProcessResult r = Run({"-writeflat", "-y", "-nor", "-pm:" + std::to_string(fds[1]), image_}, o);
    // The parent's write end must be closed before the loop: while it is open, read would wait for
    // more instead of returning 0. Reading starts only after the child has ended, so its lines
    // have to fit into the pipe's buffer.
    close(fds[1]);
    std::string lines;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) lines.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(r.exitCode, 0);
    // A line break inside a message arrives as a backslash and an n, so that one message stays one
    // line of the channel.
    EXPECT_EQ(lines,
              "STATUS WARNING: Header signature not present, assuming NOHEADER!\n"
              "STATUS Performing FLATCOPY to target device...\n"
              "PROGRESS 100\n"
              "STATUS Operation completed successfully in 0 seconds!\\n\n"
              "DONE\n");
    EXPECT_EQ(r.out.find("ZQ Corvale"), std::string::npos) << "no banner with a caller's window";
}

TEST_F(RunBinaryTest, ClosedCallerChannelDoesNotFailTheJob) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, the child's writes to the channel fail and raise SIGPIPE, which by
    // default would end the process in the middle of the job.
    close(fds[0]);
    ProcessOptions o = Options();
    o.keepFds = {fds[1]};
    ProcessResult r = Run({"-writeflat", "-y", "-nor", "-pm:" + std::to_string(fds[1]), image_}, o);
    close(fds[1]);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The disk's first byte was 0 before the run, so the image's first byte there shows that data
    // was written despite the dead channel.
    EXPECT_EQ(ReadBytes(disk_)[0], PatternSectors(1)[0]);
}

}  // namespace

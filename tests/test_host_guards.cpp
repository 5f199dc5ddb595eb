// The host's guards: the standard streams held open and every descriptor above them,
// the names an image may not take, the descriptors a calling program may not hand
// down, and the holds that keep two jobs off one disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "host/linux_platform.h"
#include "platform/descriptors.h"
#include "support/fake_platform.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

// ---- Descriptors ----------------------------------------------------------------

bool IsDevNull(int fd) {
    // A character node is known by the device number in st_rdev, not by its path or inode, so any
    // node for the null device counts. A descriptor that is closed fails fstat and gives false.
    struct stat st, null;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// In a child with its standard streams closed: they come back on /dev/null, and a
// file opened afterwards, or even before, lands above them and closes across exec.
TEST(Descriptors, ClosedStandardStreamsAreHeldAndFilesOpenAboveThem) {
    TempDir dir;
    const std::string file = dir.File("f");
    WriteBytes(file, {1, 2, 3});
    // The streams are closed in a child because the test runner needs its own. The child reports
    // through its exit code: 10 for the early open, 20 to 22 for the stream that is not on
    // /dev/null, 30 for the late open. It leaves with _exit so that no exit handlers or buffered
    // output copied from the parent run twice.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        // Before the streams are held, a low number is free: the open moves above it.
        const int early = OpenDescriptor(file.c_str(), O_RDONLY);
        // A failed open gives -1 and is caught by the same comparison, before fcntl is asked about
        // it.
        if (early < 3 || (fcntl(early, F_GETFD) & FD_CLOEXEC) == 0)
            _exit(10);
        // Closing this one leaves 0, 1 and 2 still free, so the next call has all three to fill.
        close(early);
        HoldStandardStreams();
        for (int fd = 0; fd < 3; ++fd) {
            if (!IsDevNull(fd))
                _exit(20 + fd);
        }
        const int late = OpenDescriptor(file.c_str(), O_RDONLY);
        if (late < 3 || (fcntl(late, F_GETFD) & FD_CLOEXEC) == 0)
            _exit(30);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended by itself. A child killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Inode and device number together identify the file behind stdout. Were the stream replaced by
// another file, at least one of them would change.
TEST(Descriptors, OpenStreamsAreLeftAsTheyAre) {
    struct stat before, after;
    ASSERT_EQ(fstat(1, &before), 0);
    HoldStandardStreams();
    ASSERT_EQ(fstat(1, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
}

// ---- A scene of files: a disk, an image, links, special files -------------------

class GuardScene {
  public:
    GuardScene() : disk_(dir_.File("dsk1.img")), env_("VODRA_DSK1", disk_) {
        // The disk file has to exist before the links below are made, since link() needs a file to
        // point at. It holds 64 sectors of 512 bytes.
        WriteBytes(disk_, std::vector<u8>(64 * 512, 0));
        WriteBytes(dir_.File("plain.img"), {1});
        symlink(disk_.c_str(), dir_.File("link-to-disk").c_str());
        link(disk_.c_str(), dir_.File("hard-link").c_str());
        mkfifo(dir_.File("fifo").c_str(), 0600);
        mkdir(dir_.File("folder").c_str(), 0700);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string socketPath = dir_.File("socket");
        // The strict comparison leaves room for the terminating zero that strcpy adds. The address
        // field is short, and a longer path would run past it.
        if (socketPath.size() < sizeof address.sun_path) {
            strcpy(address.sun_path, socketPath.c_str());
            bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // The name made by bind stays in the folder after the socket is closed, so the tests still
        // find a socket node there.
        close(s);
    }
    const TempDir& dir() const { return dir_; }
    const std::string& disk() const { return disk_; }

  private:
    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // disk path is formed from it, and the path before the variable is set to it. Reordering them
    // would have the constructor read members that are not built yet.
    TempDir dir_;
    std::string disk_;
    ScopedEnv env_;
};

// The name becomes the suffix of the test's name, so it must be unique within the table and use
// only letters, digits and underscores.
struct OutputCase {
    const char* name;
    const char* file;  // in the scene; an absolute path as it is
    OutputRefusal expected;
};

class OutputNameTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputNameTest, RefusesWhatMustNotTakeAnImage) {
    GuardScene scene;
    const OutputCase& c = GetParam();
    const std::string path = c.file[0] == '/' ? c.file : scene.dir().File(c.file);
    LinuxFiles files;
    EXPECT_EQ(files.CheckOutputFile(FromUtf8(path).c_str()), c.expected) << path;
}

// The hard link is the row that a comparison of paths cannot pass: it resolves to no other name
// and shares only the inode with dsk1.img. An ordinary file that already exists is accepted just
// like a new name.
INSTANTIATE_TEST_SUITE_P(
    Names, OutputNameTest,
    ::testing::Values(OutputCase{"new_name", "new.img", OutputRefusal::None},
                      OutputCase{"existing_image", "plain.img", OutputRefusal::None},
                      OutputCase{"the_disk", "dsk1.img", OutputRefusal::Disk},
                      OutputCase{"symlink_to_the_disk", "link-to-disk", OutputRefusal::Disk},
                      OutputCase{"hard_link_of_the_disk", "hard-link", OutputRefusal::Disk},
                      OutputCase{"dev_null", "/dev/null", OutputRefusal::DeviceNode},
                      OutputCase{"fifo", "fifo", OutputRefusal::Fifo},
                      OutputCase{"socket", "socket", OutputRefusal::Socket},
                      OutputCase{"folder", "folder", OutputRefusal::Folder}),
    [](const auto& info) { return std::string(info.param.name); });

// The scene binds only VODRA_DSK1 to its disk file, so targetDisk decides whether dsk1.img is the
// target: with 1 it is refused, with 2 it passes as an image source.
struct SourceCase {
    const char* name;
    const char* file;  // in the scene; an absolute path as it is
    int targetDisk;
    ImageSourceRefusal expected;
};

class ImageSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ImageSourceTest, RefusesWhatIsNoImageForTheTarget) {
    GuardScene scene;
    const SourceCase& c = GetParam();
    const std::string path = c.file[0] == '/' ? c.file : scene.dir().File(c.file);
    LinuxFiles files;
    EXPECT_EQ(files.CheckImageSource(FromUtf8(path).c_str(), c.targetDisk), c.expected) << path;
}

// A missing file gives None, so a caller cannot take None as proof that the image exists; opening
// it can still fail.
INSTANTIATE_TEST_SUITE_P(
    Names, ImageSourceTest,
    ::testing::Values(
        SourceCase{"an_image", "plain.img", 1, ImageSourceRefusal::None},
        SourceCase{"a_missing_name", "missing.img", 1, ImageSourceRefusal::None},
        SourceCase{"the_target", "dsk1.img", 1, ImageSourceRefusal::Target},
        SourceCase{"symlink_to_the_target", "link-to-disk", 1, ImageSourceRefusal::Target},
        SourceCase{"hard_link_of_the_target", "hard-link", 1, ImageSourceRefusal::Target},
        // Another disk's file may hold an image for this one.
        SourceCase{"a_disk_that_is_not_the_target", "dsk1.img", 2, ImageSourceRefusal::None},
        SourceCase{"dev_zero", "/dev/zero", 1, ImageSourceRefusal::DeviceNode},
        SourceCase{"dev_null", "/dev/null", 1, ImageSourceRefusal::DeviceNode}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop device over the target's file is the target, and so is the file behind a
// loop device that is the target.
TEST(ImageSource, ALoopDeviceAndItsFileAreOneDisk) {
    if (geteuid() != 0 || !HaveTool("losetup"))
        GTEST_SKIP() << "needs root and losetup";
    TempDir dir;
    const std::string backing = dir.File("backing.img");
    WriteBytes(backing, std::vector<u8>(256 * 512, 0));
    const ProcessResult attach = RunProcess({"losetup", "--find", "--show", backing});
    if (attach.exitCode != 0 || attach.out.empty())
        GTEST_SKIP() << "no loop device on this machine: " << attach.err;
    // losetup prints the device name followed by a newline, so "/dev/loop0\n" becomes
    // "/dev/loop0".
    const std::string loop = attach.out.substr(0, attach.out.find('\n'));
    LinuxFiles files;
    // Both results start as None, which is not the expected value, so neither check can pass
    // unless its call really answered Target.
    ImageSourceRefusal loopAsImage = ImageSourceRefusal::None;
    ImageSourceRefusal fileAsImage = ImageSourceRefusal::None;
    {
        // Each setting lives in its own block, so the disk is the file during the first question
        // and the loop device during the second, never both.
        ScopedEnv disk("VODRA_DSK1", backing);
        loopAsImage = files.CheckImageSource(FromUtf8(loop).c_str(), 1);
    }
    {
        ScopedEnv disk("VODRA_DSK1", loop);
        fileAsImage = files.CheckImageSource(FromUtf8(backing).c_str(), 1);
    }
    // The results are judged after the detach, so the loop device is given back whatever they are.
    RunProcess({"losetup", "-d", loop});
    EXPECT_EQ(loopAsImage, ImageSourceRefusal::Target);
    EXPECT_EQ(fileAsImage, ImageSourceRefusal::Target);
}

// Judged as the user who runs vodra: as root the test asks in a child that has become
// an ordinary user, since root may write any file.
TEST(OutputName, AFileTheCallerMayNotWriteIsNotReplaced) {
    TempDir dir;
    // The child may become another user, who needs search permission on the folder to reach the
    // files in it. Without that, the writable file would be out of reach too.
    chmod(dir.path().c_str(), 0755);
    const std::string readOnly = dir.File("read-only.img");
    const std::string writable = dir.File("writable.img");
    WriteBytes(readOnly, {1});
    WriteBytes(writable, {1});
    chmod(readOnly.c_str(), 0444);
    // After the change of user the child is neither owner nor group of the file, so the write bit
    // for others is the one that counts.
    chmod(writable.c_str(), 0666);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr uid_t NOBODY = 65534;
        // The group is changed first, because once the user is no longer root the process may not
        // change its group. Run by an ordinary user, the test skips both calls, and mode 0444
        // denies writing to the owner as well.
        if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(10);
        LinuxFiles files;
        if (files.CheckOutputFile(FromUtf8(readOnly).c_str()) != OutputRefusal::NotWritable)
            _exit(20);
        // This second file sits in the same folder and differs in its mode, which shows that the
        // refusal above comes from the file's permissions.
        if (files.CheckOutputFile(FromUtf8(writable).c_str()) != OutputRefusal::None)
            _exit(30);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A capture refuses the name the image grows under as well, before it does anything.
TEST(OutputName, CaptureRefusesAPartialNameThatIsTheDisk) {
    GuardScene scene;
    const std::string out = scene.dir().File("out.img");
    // Only the partial name is tied to the disk; out.img itself does not exist, so a check of the
    // final name alone would let the capture start.
    link(scene.disk().c_str(), (out + ".partial").c_str());
    FakePlatform platform;
    platform.disks[1] = MakeFakeDisk(20000);
    const std::wstring image = FromUtf8(out);
    ConsoleReporter reporter;
    EXPECT_EQ(CaptureFlatImage(reporter, JobOn(image.c_str())), 3);
    // The console names the image as the user gave it, without the .partial suffix, while the
    // reason goes to the debug output.
    EXPECT_EQ(platform.console,
              L"***ERROR*** Failed to open image file (" + image + L") for write!\n");
    EXPECT_NE(platform.debug.find(L"is a disk of this system"), std::wstring::npos)
        << platform.debug;
    EXPECT_TRUE(platform.events.empty());  // no stamp, no flush, no dismount
    EXPECT_EQ(platform.openDevices, 0);
}

// ---- Caller descriptors --------------------------------------------------------

struct CallerCase {
    const char* name;
    // The descriptor is opened inside the test, because the scene does not exist yet when the
    // table is built. The lambdas must capture nothing, or they would not convert to a plain
    // function pointer.
    int (*open)(const GuardScene& scene);  // the descriptor to hand down, or -1
    CallerRefusal expected;
};

class CallerDescriptorTest : public ::testing::TestWithParam<CallerCase> {};

TEST_P(CallerDescriptorTest, AcceptsOnlyAChannel) {
    GuardScene scene;
    const CallerCase& c = GetParam();
    const int fd = c.open(scene);
    const std::wstring image = FromUtf8(scene.dir().File("plain.img"));
    // plain.img is the file the job names as its own, so a descriptor open on it is refused as
    // OwnFile, while one on the unlisted "log" passes.
    const wchar_t* const files[] = {image.c_str(), L""};
    LinuxConsole console;
    // A row without a descriptor returns -1, and 999 is passed in its place: a valid-looking
    // number that is expected not to be open in this process.
    EXPECT_EQ(console.CheckCallerDescriptor(CallerDescriptor{fd >= 0 ? fd : 999}, files, 2),
              c.expected);
    if (fd >= 0)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, CallerDescriptorTest,
    ::testing::Values(
        CallerCase{"not_open", [](const GuardScene&) { return -1; }, CallerRefusal::NotOpen},
        CallerCase{"pipe",
                   [](const GuardScene&) {
                       // The write end is handed down. The read end can be closed at once, since
                       // the test sends nothing through the pipe.
                       int fds[2];
                       if (pipe2(fds, O_CLOEXEC) != 0)
                           return -1;
                       close(fds[0]);
                       return fds[1];
                   },
                   CallerRefusal::None},
        CallerCase{"the_disk",
                   [](const GuardScene& s) { return open(s.disk().c_str(), O_RDWR | O_CLOEXEC); },
                   CallerRefusal::Disk},
        CallerCase{"folder",
                   [](const GuardScene& s) {
                       // A folder can be opened for reading only; asking for write access would
                       // fail and turn this row into the case of a closed descriptor.
                       return open(s.dir().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                   },
                   CallerRefusal::Folder},
        CallerCase{"the_image_file",
                   [](const GuardScene& s) {
                       return open(s.dir().File("plain.img").c_str(), O_WRONLY | O_CLOEXEC);
                   },
                   CallerRefusal::OwnFile},
        CallerCase{"another_file",
                   [](const GuardScene& s) {
                       return open(s.dir().File("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                                   0600);
                   },
                   CallerRefusal::None}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Holds on a disk -------------------------------------------------------------

// Another job's hold, as a second open of the disk file with its own flock.
int HoldAsAnotherJob(const std::string& disk, int how) {
    // A flock belongs to the open file description, not to the process, so a fresh open conflicts
    // with other holds even inside one process. A duplicated descriptor would share the hold
    // instead of competing with it.
    const int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a conflict fail at once; without it the test would wait forever for a hold
    // that the same thread has to release. A failed open and a refused lock both return -1.
    if (fd >= 0 && flock(fd, how | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor, and the hold lasts until it is closed.
    return fd;
}

struct ClaimCase {
    const char* name;
    int otherJob;  // 0: none, else LOCK_SH or LOCK_EX held by another job
    DiskClaim claim;
    ClaimResult expected;
};

class DiskClaimTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(DiskClaimTest, ClaimMeetsAnotherJob) {
    GuardScene scene;
    const ClaimCase& c = GetParam();
    const int other = c.otherJob != 0 ? HoldAsAnotherJob(scene.disk(), c.otherJob) : -1;
    // If the other job's hold was not obtained, the claim would meet no rival and the row would
    // prove nothing.
    ASSERT_TRUE(c.otherJob == 0 || other >= 0);
    LinuxConsole console;
    LinuxDisks disks(console);
    EXPECT_EQ(disks.ClaimDisk(1, c.claim), c.expected);
    // This runs after a refused claim too, so ReleaseDisk has to cope with a disk that this object
    // does not hold.
    disks.ReleaseDisk(1);
    if (other >= 0)
        close(other);
}

// Two holds can stand side by side only when both are shared. Any pair with an exclusive one in it
// ends in InUse, whichever came first.
INSTANTIATE_TEST_SUITE_P(
    Claims, DiskClaimTest,
    ::testing::Values(
        ClaimCase{"exclusive_alone", 0, DiskClaim::Exclusive, ClaimResult::Done},
        ClaimCase{"shared_alone", 0, DiskClaim::Shared, ClaimResult::Done},
        ClaimCase{"shared_beside_shared", LOCK_SH, DiskClaim::Shared, ClaimResult::Done},
        ClaimCase{"exclusive_beside_shared", LOCK_SH, DiskClaim::Exclusive, ClaimResult::InUse},
        ClaimCase{"shared_beside_exclusive", LOCK_EX, DiskClaim::Shared, ClaimResult::InUse},
        ClaimCase{"exclusive_beside_exclusive", LOCK_EX, DiskClaim::Exclusive, ClaimResult::InUse}),
    [](const auto& info) { return std::string(info.param.name); });

// While a job holds its disk, its own opens work and another job is kept off until
// the hold is released.
TEST(DiskClaim, HoldCoversTheJobsOwnOpensAndEndsWithRelease) {
    GuardScene scene;
    LinuxConsole console;
    LinuxDisks disks(console);
    ASSERT_EQ(disks.ClaimDisk(1, DiskClaim::Exclusive), ClaimResult::Done);
    EXPECT_EQ(disks.ClaimDisk(1, DiskClaim::Exclusive), ClaimResult::Done);  // the same job
    // The second round shows that closing a device neither ends the hold nor blocks the next open
    // by the same job.
    for (int open = 0; open < 2; ++open) {
        u32 error = 0;
        std::unique_ptr<BlockDevice> device = disks.OpenDisk(1, &error);
        ASSERT_NE(device, nullptr) << error;
        std::vector<u8> sector(512, 0x5A);
        // Sector 3 lies inside the scene's 64 sectors, and the buffer is exactly one sector long.
        EXPECT_EQ(device->Write(3, 1, sector.data()), 0u);
        EXPECT_EQ(device->Close(), 0u);
        // A shared lock is the weakest request, so its refusal after Close shows that the hold is
        // still exclusive.
        EXPECT_EQ(HoldAsAnotherJob(scene.disk(), LOCK_SH), -1);
    }
    disks.ReleaseDisk(1);
    // An exclusive lock is granted only when no hold of either kind is left, so this proves the
    // release was complete.
    const int other = HoldAsAnotherJob(scene.disk(), LOCK_EX);
    EXPECT_GE(other, 0);
    if (other >= 0)
        close(other);
}

// A block device that nothing has mounted is held O_EXCL as well: an exclusive opener
// elsewhere keeps the job off, and the job keeps it off in turn, while the job's own
// opens still reach the device.
TEST(DiskClaim, BlockDeviceIsHeldByTheKernelToo) {
    if (geteuid() != 0 || !HaveTool("losetup"))
        GTEST_SKIP() << "needs root and losetup for a loop device";
    TempDir dir;
    const std::string backing = dir.File("loop-backing");
    WriteBytes(backing, std::vector<u8>(2048 * 512, 0));
    ProcessResult attach = RunProcess({"losetup", "--find", "--show", backing});
    if (attach.exitCode != 0 || attach.out.empty())
        GTEST_SKIP() << "no loop device on this machine: " << attach.err;
    // The destructor detaches the device on each way out of the test. Being declared before the
    // console, the disks and the opened device, it runs after they are gone.
    struct Detach {
        std::string loop;
        ~Detach() { RunProcess({"losetup", "-d", loop}); }
    } detach{attach.out.substr(0, attach.out.find('\n'))};
    const std::string& loop = detach.loop;
    ScopedEnv env("VODRA_DSK1", loop);
    LinuxConsole console;
    LinuxDisks disks(console);

    // On Linux, O_EXCL without O_CREAT on a block device asks the kernel for an exclusive claim.
    // This descriptor takes no flock, so the InUse below can come only from that claim.
    const int other = open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(other, 0);
    EXPECT_EQ(disks.ClaimDisk(1, DiskClaim::Exclusive), ClaimResult::InUse);
    if (other >= 0)
        close(other);

    // The claim succeeds once the rival is closed, so the refused attempt before it left nothing
    // behind that blocks a new one.
    EXPECT_EQ(disks.ClaimDisk(1, DiskClaim::Exclusive), ClaimResult::Done);
    const int later = open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_LT(later, 0);
    // EBUSY tells the exclusive claim apart from other failures, such as a missing device or lack
    // of permission. errno must be read before another call can change it.
    EXPECT_EQ(errno, EBUSY);
    if (later >= 0)
        close(later);
    u32 error = 0;
    std::unique_ptr<BlockDevice> device = disks.OpenDisk(1, &error);
    EXPECT_NE(device, nullptr) << error;
    // The device is let go before the hold is released, so the job has no open of its own left
    // when others may take the disk.
    device.reset();
    disks.ReleaseDisk(1);
}

TEST(DiskClaim, NoSuchDiskIsLeftToTheJobsOwnOpen) {
    ScopedEnv unset("VODRA_DSK7", "");
    LinuxConsole console;
    LinuxDisks disks(console);
    // Unavailable is kept apart from InUse, so a caller can tell a disk that is not there from one
    // that another job holds.
    EXPECT_EQ(disks.ClaimDisk(7, DiskClaim::Exclusive), ClaimResult::Unavailable);
}

}  // namespace

// The holds on a disk reached through a loop device: the device names its backing
// file (read from a /sys tree, a fake one here), and a file reached as itself and as
// /dev/loopN is one disk to the holds (a real loop device, when losetup can make one).
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_disks.h"
#include "support/fat_disk.h"
#include "support/process.h"

namespace {

struct BackingCase {
    const char* name;
    const char* content;  // of backing_file; nullptr: no such file
    const char* expected;
};

void PrintTo(const BackingCase& c, std::ostream* os) {
    *os << c.name;
}

const BackingCase kBackings[] = {
    {"NamedFile", "/srv/disks/flash one.img\n", "/srv/disks/flash one.img"},
    {"WithoutNewline", "/a.img", "/a.img"},
    {"NoBackingFile", nullptr, ""},
    {"EmptyName", "", ""},
};

class LoopBackingTest : public ::testing::TestWithParam<BackingCase> {};

TEST_P(LoopBackingTest, NamesTheFileTheKernelGives) {
    const BackingCase& c = GetParam();
    TempDir sys;
    std::filesystem::create_directories(sys.File("dev/block/7:3/loop"));
    std::filesystem::create_directories(sys.File("dev/block/7:4/loop"));
    // Another loop device beside it, whose file must not be taken.
    WriteBytes(sys.File("dev/block/7:4/loop/backing_file"), TextBytes("/other.img\n"));
    if (c.content != nullptr)
        WriteBytes(sys.File("dev/block/7:3/loop/backing_file"), TextBytes(c.content));
    EXPECT_EQ(LoopBackingFile(sys.path(), makedev(7, 3)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopBackingTest, ::testing::ValuesIn(kBackings),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop device over a file of a temporary folder, detached whatever ends the test.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& file) {
        ProcessResult r = RunProcess({"losetup", "-f", "--show", file});
        if (r.exitCode == 0 && !r.out.empty())
            path_ = r.out.substr(0, r.out.find('\n'));
    }
    ~LoopDevice() {
        if (!path_.empty())
            RunProcess({"losetup", "-d", path_});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct HoldCase {
    const char* name;
    int first;  // DSK1: is the file, DSK2: the loop device over it
    bool firstExclusive;
    int second;
    bool secondExclusive;
    DiskHold expected;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

const HoldCase kHolds[] = {
    {"FileThenLoopDevice", 1, true, 2, true, DiskHold::InUse},
    {"LoopDeviceThenFile", 2, true, 1, true, DiskHold::InUse},
    {"SharedFileThenExclusiveLoop", 1, false, 2, true, DiskHold::InUse},
    {"ExclusiveLoopThenSharedFile", 2, true, 1, false, DiskHold::InUse},
    {"BothShared", 1, false, 2, false, DiskHold::Held},
};

class LoopHoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(LoopHoldTest, FileAndItsLoopDeviceAreOneDisk) {
    if (geteuid() != 0 || !HaveTool("losetup"))
        GTEST_SKIP() << "losetup needs root";
    const HoldCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("disk.img");
    WriteBytes(file, std::vector<u8>(1 << 20, 0));
    const LoopDevice loop(file);
    if (loop.path().empty())
        GTEST_SKIP() << "losetup could not make a loop device here";
    ScopedEnv disk1("VODRA_DSK1", file);
    ScopedEnv disk2("VODRA_DSK2", loop.path());
    ASSERT_EQ(HoldDisk(c.first, c.firstExclusive), DiskHold::Held);
    EXPECT_EQ(HoldDisk(c.second, c.secondExclusive), c.expected);
    DropDiskHold(c.second);
    DropDiskHold(c.first);
    // Both released: either can be held alone again.
    EXPECT_EQ(HoldDisk(c.second, true), DiskHold::Held);
    DropDiskHold(c.second);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopHoldTest, ::testing::ValuesIn(kHolds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

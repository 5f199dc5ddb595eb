// Interrupting a capture while it copies: the copy stops, the disk holds every byte
// it held before, no image is left, and the program's exit code says which signal
// ended it. In process on a
// fake platform whose device raises the interrupt during the copy, and with the
// binary on a file-backed disk that is sent the signal while it copies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "capture/captures.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"
#include "support/child_process.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fixture_cache.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

constexpr int WATCHDOG_SECONDS = 60;
constexpr wchar_t INTERRUPTED[] = L"***ERROR*** The operation was interrupted!\n";
constexpr wchar_t KRV_COPY_FAILED[] = L"ERROR: An error occurred, copy failed...\r\n";
const char INI_TEXT[] = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8\r\n";
const std::string OLD_IMAGE = "an earlier image that an interrupted capture must leave alone";

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::vector<u8> Text(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

enum class Capture { Flat, Krv };

const char* CaptureName(Capture capture) {
    return capture == Capture::Flat ? "Flat" : "Krv";
}

struct InterruptCase {
    Capture capture;
    int signal;
    const char* signalName;
};

const InterruptCase kCases[] = {
    {Capture::Flat, SIGINT, "SIGINT"},  {Capture::Flat, SIGTERM, "SIGTERM"},
    {Capture::Flat, SIGHUP, "SIGHUP"},  {Capture::Krv, SIGINT, "SIGINT"},
    {Capture::Krv, SIGTERM, "SIGTERM"}, {Capture::Krv, SIGHUP, "SIGHUP"},
};

std::string CaseName(const ::testing::TestParamInfo<InterruptCase>& info) {
    return std::string(CaptureName(info.param.capture)) + "_" + info.param.signalName;
}

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << CaptureName(c.capture) << "/" << c.signalName;
}

// ---- In process ---------------------------------------------------------------

constexpr u32 HEADS = 4;
constexpr u32 TRACK = 63;
constexpr u32 CYLINDER = HEADS * TRACK;

// The KRV capture's volume has clusters of 2 sectors, the smallest a restore lays
// out, on 36 cylinders (about 4,470 clusters: FAT16); the flat capture's keeps 18
// cylinders of 1-sector clusters.
FatFixture SourceDisk(bool krv) {
    VolumeShape shape;
    shape.dwDiskSectors = (krv ? 36 : 18) * CYLINDER;
    shape.dwPartitionStart = TRACK;
    shape.bySectorsPerCluster = krv ? 2 : 1;
    return BuildFatFixture(
        DirNode("", {FileNode("IMAGE.INI", Text(INI_TEXT)), FileNode("A.BIN", 2000, 1),
                     FileNode("BIG.BIN", 100000, 2), DirNode("B", {FileNode("C.BIN", 700, 3)}),
                     DirNode("Documents and Settings",
                             {DirNode("Default User", {FileNode("NTUSER.DAT", 3000, 5)})}),
                     FileNode("LAST.BIN", 600, 6)}),
        shape);
}

// Raises the interrupt the first time the device is read in the data area after the
// store was taken off line: the capture is hiding the profile folder or copying
// then. Notes whether the disk still held its first bytes at that moment and whether
// a chosen sector is read afterwards.
class InterruptingHost : public FakePlatform {
  public:
    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override {
        std::unique_ptr<BlockDevice> device = FakePlatform::OpenDisk(number, error);
        return device == nullptr ? nullptr
                                 : std::make_unique<WatchedDevice>(std::move(device), this);
    }

    void SawRead(u64 first, u64 end) {
        if (interruptSignal != 0) {
            if (watchSector >= first && watchSector < end)
                watchedReadAfterInterrupt = true;
            return;
        }
        const bool dismounted =
            std::find(events.begin(), events.end(), "dismount DSK1:") != events.end();
        if (dismounted && end > dataSector) {
            interruptSignal = signalToRaise;
            untouchedWhenInterrupted = disks[1].data == original && disks[1].writes == 0;
        }
    }

    int signalToRaise = 0;
    u64 dataSector = 0;
    u64 watchSector = 0;
    std::vector<u8> original;
    bool untouchedWhenInterrupted = false;
    bool watchedReadAfterInterrupt = false;

  private:
    // Tells the host of every read that succeeded.
    class WatchedDevice : public BlockDevice {
      public:
        WatchedDevice(std::unique_ptr<BlockDevice> inner, InterruptingHost* host)
            : inner_(std::move(inner)), host_(host) {}
        u32 Geometry(BlockGeometry* geometry) override { return inner_->Geometry(geometry); }
        u32 Read(u64 first, u32 count, void* buffer) override {
            const u32 error = inner_->Read(first, count, buffer);
            if (error == 0)
                host_->SawRead(first, first + count);
            return error;
        }
        u32 Write(u64 first, u32 count, const void* buffer) override {
            return inner_->Write(first, count, buffer);
        }
        u32 Flush() override { return inner_->Flush(); }
        u32 DropCache() override { return inner_->DropCache(); }
        u32 Close() override { return inner_->Close(); }

      private:
        std::unique_ptr<BlockDevice> inner_;
        InterruptingHost* host_;
    };
};

class InterruptInProcess : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptInProcess, TheCopyStopsAndTheDiskIsNeverWritten) {
    const InterruptCase& c = GetParam();
    FatFixture source = SourceDisk(c.capture == Capture::Krv);
    ASSERT_FALSE(source.disk.empty());
    const u8* last = source.Find("LAST.BIN");
    ASSERT_NE(last, nullptr);

    InterruptingHost host;
    host.disks[1] = FakeDiskOf(source.disk, HEADS, TRACK);
    host.signalToRaise = c.signal;
    host.dataSector = source.layout.dwFirstDataSector;
    host.original = source.disk;
    // A copy that went on would read these: the flat capture the last cylinder, the
    // KRV capture the data of the last file in the tree.
    host.watchSector =
        c.capture == Capture::Flat
            ? source.shape.dwDiskSectors - 1
            : ClusterOffset(source.shape, source.Chain(EntryFirstCluster(last)).back()) / 512;
    TempDir dir;
    const std::string image = dir.File("flash.img");
    WriteBytes(image, Text(OLD_IMAGE));
    const std::wstring name = FromUtf8(image);

    int result = 0;
    RunWithWatchdog(CaseName({c, 0}), WATCHDOG_SECONDS, [&] {
        result = c.capture == Capture::Flat
                     ? CaptureFlatImage(*MakeReporter(0), JobOn(name.c_str()))
                     : CaptureKrvImage(*MakeReporter(0), JobOn(name.c_str()), nullptr);
    });

    ASSERT_EQ(host.interruptSignal, c.signal) << "the copy never reached the data area";
    EXPECT_TRUE(host.untouchedWhenInterrupted) << "the source disk was written";
    EXPECT_EQ(result, c.capture == Capture::Flat ? 3 : -1) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(INTERRUPTED), std::wstring::npos) << ToUtf8(host.console);
    if (c.capture == Capture::Krv) {
        EXPECT_NE(host.console.find(KRV_COPY_FAILED), std::wstring::npos) << ToUtf8(host.console);
    }
    EXPECT_FALSE(host.watchedReadAfterInterrupt) << "the copy went on after the interrupt";
    EXPECT_TRUE(host.disks[1].data == source.disk) << "the source disk was changed";
    EXPECT_EQ(host.disks[1].writes, 0);
    EXPECT_EQ(ReadBytes(image), Text(OLD_IMAGE));
    EXPECT_FALSE(Exists(image + ".partial"));
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "mount DSK1:");
    EXPECT_EQ(host.openDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptInProcess, ::testing::ValuesIn(kCases), CaseName);

// ---- The binary -----------------------------------------------------------------

constexpr u32 DISK_MIB = 256;
constexpr u32 PARTITION_START = 63;

// Makes at disk a 256 MB FAT16 volume by mkfs.fat with IMAGE.INI (from the folder
// files), the profile folder and 120 MB of files.
std::string DiskScript(const std::string& disk, const std::string& files) {
    const u32 kib = (DISK_MIB * 2048 - PARTITION_START) / 2;
    const std::string at = "'" + disk + "@@" + std::to_string(PARTITION_START * 512) + "'";
    return "set -e; cd '" + files + "'; " +
           "head -c 40M /dev/urandom > BIG1.BIN; head -c 40M /dev/urandom > BIG2.BIN; "
           "head -c 40M /dev/urandom > BIG3.BIN; head -c 5000 /dev/urandom > NTUSER.DAT; "
           "truncate -s " +
           std::to_string(DISK_MIB) + "M '" + disk + "'; echo 'start=63, type=e' | sfdisk -q '" +
           disk + "' >/dev/null 2>&1; mkfs.fat -F 16 --offset=63 -h 63 '" + disk + "' " +
           std::to_string(kib) +
           " >/dev/null 2>&1; export MTOOLS_SKIP_CHECK=1; "
           "mcopy -i " +
           at + " IMAGE.INI BIG1.BIN BIG2.BIN BIG3.BIN ::/; mmd -i " + at +
           " '::/Documents and Settings' '::/Documents and Settings/Default User'; "
           "mcopy -i " +
           at + " NTUSER.DAT '::/Documents and Settings/Default User/'; rm -f *.BIN NTUSER.DAT";
}

bool MakeDisk(const std::string& disk) {
    TempDir scratch;
    const std::string files = scratch.File("files");
    std::filesystem::create_directories(files);
    WriteBytes(files + "/IMAGE.INI", Text(INI_TEXT));
    return RunShell(DiskScript(disk, files)) == 0;
}

class InterruptBinary : public ::testing::TestWithParam<InterruptCase> {
  protected:
    // One disk for the whole suite, copied from the one the build keeps for every
    // test process. Every case checks that the disk is the same afterwards, so it can
    // serve the next one.
    static void SetUpTestSuite() {
        for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "truncate", "cp"}) {
            if (!HaveTool(tool)) {
                missing_ = tool;
                return;
            }
        }
        pristine_ =
            CachedFixture("interrupt-disk", DiskScript("DISK", "FILES") + INI_TEXT, MakeDisk);
        if (pristine_.empty()) {
            missing_ = "a disk made by mkfs.fat and mcopy";
            return;
        }
        dir_ = new TempDir();
        copied_ = CopyFixture(pristine_, Disk());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!missing_.empty())
            GTEST_SKIP() << missing_ << " is missing";
        ASSERT_TRUE(copied_) << "the disk could not be copied from " << pristine_;
        ASSERT_TRUE(SameFileBytes(Disk(), pristine_)) << "an earlier case changed the disk";
    }

    static std::string Disk() { return dir_->File("disk.img"); }

    static TempDir* dir_;
    static std::string pristine_;
    static bool copied_;
    static std::string missing_;
};

TempDir* InterruptBinary::dir_ = nullptr;
std::string InterruptBinary::pristine_;
bool InterruptBinary::copied_ = false;
std::string InterruptBinary::missing_;

TEST_P(InterruptBinary, ExitsWith128PlusTheSignalAndLeavesTheDiskAsItWas) {
    const InterruptCase& c = GetParam();
    const std::string image = dir_->File(std::string("image-") + CaptureName(c.capture));
    const bool flat = c.capture == Capture::Flat;
    ChildProcess child({VodraBinary(), flat ? "-flatcopy" : "-imgcopy", "-norestart", image},
                       {"VODRA_DSK1=" + Disk() + ",heads=16,sectors=63", "VODRA_NO_PAUSE=1",
                        "VODRA_DEBUG_OUTPUT=" + dir_->File("debug.log")});
    ASSERT_TRUE(child.Started());
    // Printed when the copy begins; the store is dismounted right after it.
    const std::string begun = flat ? "Capturing the image..." : "Copying folder and data areas...";
    ASSERT_TRUE(child.ReadUntil(begun, 120)) << child.Output();
    ASSERT_EQ(kill(child.Pid(), c.signal), 0);
    const int exitCode = child.Wait(120);
    ASSERT_NE(exitCode, -1) << "the program did not end: " << child.Output();

    EXPECT_TRUE(SameFileBytes(Disk(), pristine_)) << "the disk was changed\n" << child.Output();
    EXPECT_FALSE(Exists(image + ".partial"));
    const bool interrupted =
        child.Output().find("***ERROR*** The operation was interrupted!") != std::string::npos;
    if (interrupted) {
        EXPECT_EQ(exitCode, 128 + c.signal) << child.Output();
        EXPECT_NE(child.Output().find("Interrupted (signal " + std::to_string(c.signal) + ")"),
                  std::string::npos)
            << child.Output();
        EXPECT_FALSE(Exists(image)) << "an interrupted capture left an image";
    } else {
        // The copy was over before the signal came: the run ends normally, or by the
        // signal once the job has finished.
        std::cout << "[   NOTE   ] the capture had finished before " << c.signalName
                  << " arrived (exit code " << exitCode << ")\n";
        EXPECT_TRUE(exitCode == 0 || exitCode == 128 + c.signal) << child.Output();
        std::error_code ignored;
        std::filesystem::remove(image, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptBinary, ::testing::ValuesIn(kCases), CaseName);

}  // namespace

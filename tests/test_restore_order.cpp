// The order in which the KRV restore and the flat write put a disk down, and what
// -verify reads back. Whatever the moment the power goes, the disk holds what it
// held, the whole new disk, or a disk whose sector 0 has no boot signature; the
// next run gives the whole disk. An interrupt stops the job at its next chunk with
// the disk in the last state, and a verification reads every written sector from
// the medium, past the host's cache, and names the one that came back changed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/boot_sector.h"
#include "format/image_header.h"
#include "format/mbr.h"
#include "restore/restore.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/power_cut.h"
#include "support/process.h"
#include "support/recording_host.h"

namespace {

constexpr wchar_t VERIFYING[] = L"Verifying the target disk...";

// ---- Fixtures ---------------------------------------------------------------------

std::vector<u8> ImageFor(Job job, u32 seed = 1) {
    return job == Job::KrvRestore ? KrvImageBytes(seed) : FlatImageBytes(static_cast<u8>(seed));
}

// ---- The order of the writes -------------------------------------------------------

class WriteOrder : public ::testing::TestWithParam<Job> {};

TEST_P(WriteOrder, SectorZeroLosesItsSignatureFirstAndGetsItsFinalContentsLast) {
    const Job job = GetParam();
    RecordingHost host;
    // The target holds an earlier disk, signed.
    host.disks[1] = StaleDisk(job);
    host.disks[1].data = PlainResult(job, host.disks[1], ImageFor(job, 7));
    SetHost(&host.Services());  // the earlier run's host put the Linux host back
    const std::vector<u8> before = host.disks[1].data;
    ASSERT_TRUE(Signed(before));
    ASSERT_EQ(host.Run(job, ImageFor(job)), 0) << ToUtf8(host.console);

    std::vector<size_t> writes;
    for (size_t i = 0; i < host.ops.size(); ++i) {
        if (host.ops[i].kind == 'W')
            writes.push_back(i);
    }
    ASSERT_GE(writes.size(), 3u);
    const DiskOp& first = host.ops[writes.front()];
    const DiskOp& last = host.ops[writes.back()];
    // First: sector 0 as it was, without its signature, on the medium before anything else.
    EXPECT_EQ(first.first, 0u);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.signature, 0);
    EXPECT_EQ(host.ops[writes.front() + 1].kind, 'F');
    // Last: sector 0 signed, after a flush of everything else, and flushed itself.
    EXPECT_EQ(last.first, 0u);
    EXPECT_EQ(last.signature, MBR_SIGNATURE_VALUE);
    EXPECT_EQ(host.ops[writes.back() - 1].kind, 'F');
    ASSERT_LT(writes.back() + 1, host.ops.size());
    EXPECT_EQ(host.ops[writes.back() + 1].kind, 'F');
    for (size_t k = 1; k + 1 < writes.size(); ++k)
        EXPECT_NE(host.ops[writes[k]].first, 0u) << "write " << k << " touches sector 0";
    // Without -verify nothing is read back once the disk is written.
    EXPECT_TRUE(std::none_of(host.ops.begin() + static_cast<long>(writes.front()), host.ops.end(),
                             [](const DiskOp& op) { return op.kind == 'R' || op.kind == 'D'; }));
    // Until its final write sector 0 keeps the rest of what it held.
    std::vector<u8> unsigned0(before.begin(), before.begin() + SECTOR_BYTES);
    StoreLe16(unsigned0.data() + MBR_SIGNATURE, 0);
    EXPECT_TRUE(first.sector0 == unsigned0);
}

INSTANTIATE_TEST_SUITE_P(Jobs, WriteOrder, ::testing::Values(Job::KrvRestore, Job::FlatWrite),
                         [](const auto& info) { return std::string(JobName(info.param)); });

// ---- A crash after every write -------------------------------------------------------

struct CrashCase {
    Job job;
    bool previousVolume;  // the target holds an earlier restore, signed; else stale bytes
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << JobName(c.job) << (c.previousVolume ? "/over an earlier disk" : "/over stale bytes");
}

std::string CrashName(const ::testing::TestParamInfo<CrashCase>& info) {
    return std::string(JobName(info.param.job)) +
           (info.param.previousVolume ? "_OverAnEarlierDisk" : "_OverStaleBytes");
}

class CrashPoints : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashPoints, EachLeavesTheOldDiskTheNewDiskOrNoSignatureAndTheNextRunCompletes) {
    const CrashCase& c = GetParam();
    FakeDisk before = StaleDisk(c.job);
    if (c.previousVolume) {
        before.data = PlainResult(c.job, before, ImageFor(c.job, 7));
        ASSERT_TRUE(Signed(before.data));
    }
    const std::vector<u8> image = ImageFor(c.job);
    RecordingHost reference;
    reference.disks[1] = before;
    ASSERT_EQ(reference.Run(c.job, image), 0) << ToUtf8(reference.console);
    const std::vector<u8> whole = reference.disks[1].data;
    const int writes = reference.disks[1].log.writes;
    ASSERT_GT(writes, 3);
    ASSERT_TRUE(Signed(whole));

    ExpectEveryPowerCutSafe<RecordingHost>(
        before, whole, writes, [&](RecordingHost& host) { return host.Run(c.job, image); });
}

INSTANTIATE_TEST_SUITE_P(Targets, CrashPoints,
                         ::testing::Values(CrashCase{Job::KrvRestore, false},
                                           CrashCase{Job::KrvRestore, true},
                                           CrashCase{Job::FlatWrite, false},
                                           CrashCase{Job::FlatWrite, true}),
                         CrashName);

// ---- Verification ---------------------------------------------------------------------

class Verify : public ::testing::TestWithParam<Job> {};

TEST_P(Verify, ReadsBackEverySectorWrittenFromTheMediumWithItsOwnProgress) {
    const Job job = GetParam();
    const std::vector<u8> image = ImageFor(job);
    const std::vector<u8> whole = PlainResult(job, StaleDisk(job), image);
    RecordingHost host;
    host.disks[1] = StaleDisk(job);
    constexpr int CALLER = 9;
    ASSERT_EQ(host.Run(job, image, {.verify = true, .window = static_cast<WindowHandle>(CALLER)}),
              0)
        << ToUtf8(host.errors);
    EXPECT_TRUE(host.disks[1].data == whole) << "verification changed what was written";

    std::set<u64> written, readBack;
    auto drop = std::find_if(host.ops.begin(), host.ops.end(),
                             [](const DiskOp& op) { return op.kind == 'D'; });
    ASSERT_NE(drop, host.ops.end()) << "the host's cache was never dropped";
    for (auto it = host.ops.begin(); it != host.ops.end(); ++it) {
        for (u64 s = it->first; s < it->first + it->count; ++s) {
            if (it->kind == 'W')
                written.insert(s);
            else if (it->kind == 'R' && it > drop)
                readBack.insert(s);
        }
    }
    EXPECT_TRUE(
        std::none_of(drop, host.ops.end(), [](const DiskOp& op) { return op.kind == 'W'; }));
    EXPECT_TRUE(written == readBack)
        << written.size() << " sectors written, " << readBack.size() << " read back";

    // A second phase of its own: the status text, then percentages from the start to 100.
    const std::vector<std::string>& lines = host.callerLines[CALLER];
    auto status = std::find(lines.begin(), lines.end(), "STATUS Verifying the target disk...");
    ASSERT_NE(status, lines.end());
    ASSERT_NE(status, lines.begin());
    auto lastOfTheWrite =
        std::find_if(std::make_reverse_iterator(status), lines.rend(),
                     [](const std::string& l) { return l.rfind("PROGRESS", 0) == 0; });
    ASSERT_NE(lastOfTheWrite, lines.rend());
    EXPECT_EQ(*lastOfTheWrite, "PROGRESS 100") << "the write phase did not end at 100";
    std::vector<int> percents;
    for (auto it = status + 1; it != lines.end(); ++it) {
        if (it->rfind("PROGRESS ", 0) == 0)
            percents.push_back(std::stoi(it->substr(9)));
    }
    ASSERT_GE(percents.size(), 2u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LT(percents.front(), 100);
    EXPECT_EQ(percents.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(Jobs, Verify, ::testing::Values(Job::KrvRestore, Job::FlatWrite),
                         [](const auto& info) { return std::string(JobName(info.param)); });

// A write that lands with one byte changed while the host's cache keeps what was
// meant: only a read past the cache sees it.
struct ChangeCase {
    const char* name;
    Job job;
    u32 sector;      // of the target's layout (KRV: see above)
    int occurrence;  // which write of the sector lands changed (0: the first)
};

const ChangeCase kChanges[] = {
    {"BootSector", Job::KrvRestore, 32, 0},
    {"SecondFat", Job::KrvRestore, 36 + 38 + 37, 0},
    {"RootDirectory", Job::KrvRestore, 113, 0},
    {"Subfolder", Job::KrvRestore, 148, 0},
    {"InsideTheBigFile", Job::KrvRestore, 144 + 77, 0},
    {"FinalMbr", Job::KrvRestore, 0, 1},
    {"InsideAChunk", Job::FlatWrite, 500, 0},
    {"LastSector", Job::FlatWrite, FLAT_SECTORS - 1, 0},
    {"FinalSector0", Job::FlatWrite, 0, 1},
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << JobName(c.job) << "/" << c.name;
}

class VerifyChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(VerifyChange, FailsTheJobNamesTheSectorAndLeavesNoSignature) {
    const ChangeCase& c = GetParam();
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "-verify" : "no -verify");
        RecordingHost host;
        host.disks[1] = StaleDisk(c.job);
        host.disks[1].changeSector = c.sector;
        host.disks[1].changeOccurrence = c.occurrence;
        host.disks[1].cacheHidesChange = true;
        const int result = host.Run(c.job, ImageFor(c.job), {.verify = verify});
        ASSERT_EQ(host.disks[1].log.changedWrites, 1) << "no write of the sector was changed";
        const std::wstring failed =
            FormatText(L"***ERROR*** Verification failed at sector %08lX!\n",
                       static_cast<unsigned long>(c.sector));
        if (!verify) {
            // Nothing is read back: the change goes unseen.
            EXPECT_EQ(result, 0) << ToUtf8(host.console);
            continue;
        }
        EXPECT_EQ(result, c.job == Job::KrvRestore ? -1 : 4);
        EXPECT_NE(host.console.find(failed), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_NE(host.console.find(NO_VOLUME_TEXT), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_EQ(host.console.find(L"uccessfully"), std::wstring::npos);
        EXPECT_FALSE(Signed(host.disks[1].data));
        if (c.job == Job::KrvRestore) {
            EXPECT_EQ(host.events.back(), "mount DSK1:");
        }
        EXPECT_EQ(host.openDevices, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Places, VerifyChange, ::testing::ValuesIn(kChanges), [](const auto& info) {
    return std::string(JobName(info.param.job)) + "_" + info.param.name;
});

// The restore hands an image of the flat kind to the flat write, -verify included.
TEST(VerifyHandOff, ARestoreOfAFlatImageIsVerifiedByTheFlatWrite) {
    RecordingHost host;
    host.disks[1] = StaleDisk(Job::FlatWrite);
    host.disks[1].changeSector = 500;
    host.disks[1].cacheHidesChange = true;
    WriteBytes(host.file, FlatImageBytes(1));
    JobOptions options = JobOn(host.name.c_str());
    options.verify = true;
    EXPECT_EQ(RestoreKrvImage(*MakeReporter(0), options), 4);
    EXPECT_NE(host.console.find(L"***ERROR*** Verification failed at sector 000001F4!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_FALSE(Signed(host.disks[1].data));
}

// ---- Interrupts -------------------------------------------------------------------------

struct InterruptCase {
    Job job;
    int signal;
    const char* name;
    bool duringVerify;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << JobName(c.job) << "/" << c.name;
}

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, StopsAtTheNextChunkLeavesNoSignatureAndExitsWith128PlusTheSignal) {
    const InterruptCase& c = GetParam();
    RecordingHost host;
    host.disks[1] = StaleDisk(c.job);
    host.signalToRaise = c.signal;
    // In the copy: the KRV restore's writes are the unsigned MBR, the boot sector, then
    // copy chunks; the flat write's the unsigned sector 0, then chunks.
    if (c.duringVerify)
        host.interruptAtRead = 0;
    else
        host.interruptAtWrite = 4;
    WriteBytes(host.file, ImageFor(c.job));

    const int exitCode = VodraMain(host.CommandLine(c.job, c.duringVerify).c_str());

    EXPECT_EQ(exitCode, 128 + c.signal) << ToUtf8(host.console);
    EXPECT_EQ(host.interruptSignal, c.signal);
    EXPECT_NE(host.console.find(INTERRUPTED_TEXT), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(NO_VOLUME_TEXT), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_FALSE(Signed(host.disks[1].data));
    if (c.duringVerify) {
        EXPECT_NE(host.console.find(VERIFYING), std::wstring::npos) << ToUtf8(host.console);
    } else {
        // Stopped at the next chunk: the write that saw the interrupt was the last.
        EXPECT_EQ(host.disks[1].log.writes, 5);
        EXPECT_EQ(host.console.find(VERIFYING), std::wstring::npos);
    }
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "reset"), 0);
    EXPECT_EQ(host.openDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(InterruptCase{Job::KrvRestore, SIGINT, "SIGINT", false},
                      InterruptCase{Job::KrvRestore, SIGTERM, "SIGTERM", false},
                      InterruptCase{Job::KrvRestore, SIGHUP, "SIGHUP", false},
                      InterruptCase{Job::FlatWrite, SIGINT, "SIGINT", false},
                      InterruptCase{Job::FlatWrite, SIGTERM, "SIGTERM", false},
                      InterruptCase{Job::FlatWrite, SIGHUP, "SIGHUP", false},
                      InterruptCase{Job::KrvRestore, SIGTERM, "SIGTERM_Verifying", true},
                      InterruptCase{Job::FlatWrite, SIGINT, "SIGINT_Verifying", true}),
    [](const auto& info) { return std::string(JobName(info.param.job)) + "_" + info.param.name; });

// ---- The binary, killed ------------------------------------------------------------------

// A restore of 24 MB of files onto a disk image file of 100 x 16 x 63 sectors (4-sector
// clusters), killed with SIGKILL once its copy reports progress. The disk then has no
// boot signature, or is the whole new disk if the kill came too late; the next run
// gives the whole disk, the same as a run that was never killed (but for the volume
// serial number, which is the tick count of the run), and verifies it.
TEST(RestoreKilled, LeavesNoSignatureOrTheWholeDiskAndTheNextRunGivesTheWholeDisk) {
    TempDir dir;
    ScopedEmptyBiosArea bios(dir);
    KrvNode root;
    root.isDirectory = true;
    for (u32 k = 0; k < 3; ++k)
        root.children.push_back(
            KrvFile("BIG" + std::to_string(k) + ".BIN", PatternBytes(8 << 20, k)));
    root.children.push_back(KrvFolder("DIR", {KrvFile("LAST.TXT", PatternBytes(5000, 9))}));
    KrvImage image = BuildKrvImage(root, {});
    ASSERT_TRUE(image.ok);
    const std::string imageFile = dir.File("image.krv");
    ASSERT_TRUE(image.WriteTo(imageFile));
    constexpr u32 DISK_SECTORS = 100 * 16 * 63;
    for (const char* name : {"reference.img", "disk.img"}) {
        WriteBytes(dir.File(name), std::vector<u8>(SECTOR_BYTES, STALE_BYTE));
        std::filesystem::resize_file(dir.File(name), static_cast<u64>(DISK_SECTORS) * SECTOR_BYTES);
    }
    auto environment = [&](const std::string& disk) {
        return std::vector<std::string>{"VODRA_DSK1=" + dir.File(disk) + ",heads=16,sectors=63",
                                        "VODRA_NO_PAUSE=1",
                                        "VODRA_DEBUG_OUTPUT=" + dir.File("debug.log")};
    };
    const std::vector<std::string> argv = {VodraBinary(), "-y", "-norestart", imageFile};
    // The volume serial number is the run's tick count; everything else must agree.
    auto withoutSerial = [](std::vector<u8> disk) {
        if (disk.size() > SECTOR_BYTES &&
            LoadLe16(disk.data() + MBR_SIGNATURE) == MBR_SIGNATURE_VALUE) {
            const size_t boot =
                static_cast<size_t>(LoadLe32(disk.data() + MBR_PART1_LBA)) * SECTOR_BYTES;
            if (boot + SECTOR_BYTES <= disk.size())
                StoreLe32(disk.data() + boot + BS_VOLUME_ID, 0);
        }
        return disk;
    };

    {
        ChildProcess reference(argv, environment("reference.img"));
        ASSERT_TRUE(reference.Started());
        ASSERT_EQ(reference.Wait(120), 0) << reference.Output();
    }
    const std::vector<u8> whole = withoutSerial(ReadBytes(dir.File("reference.img")));
    ASSERT_EQ(LoadLe16(whole.data() + MBR_SIGNATURE), MBR_SIGNATURE_VALUE);

    ChildProcess killed(argv, environment("disk.img"));
    ASSERT_TRUE(killed.Started());
    ASSERT_TRUE(killed.ReadUntil("% completed.", 120)) << killed.Output();
    ASSERT_EQ(kill(killed.Pid(), SIGKILL), 0);
    const int exitCode = killed.Wait(120);
    const std::vector<u8> left = ReadBytes(dir.File("disk.img"));
    if (exitCode == 0) {
        std::cout << "[   NOTE   ] the restore had finished before SIGKILL arrived\n";
        EXPECT_TRUE(withoutSerial(left) == whole);
    } else {
        EXPECT_EQ(exitCode, 128 + SIGKILL) << killed.Output();
        EXPECT_NE(LoadLe16(left.data() + MBR_SIGNATURE), MBR_SIGNATURE_VALUE)
            << "a killed restore left a boot signature in front of its volume";
        EXPECT_FALSE(withoutSerial(left) == whole) << "the kill came after the whole disk";
    }

    // The next run verifies what it wrote, reading the file past the host's cache.
    std::vector<std::string> verified = argv;
    verified.insert(verified.begin() + 3, "-verify");
    ChildProcess again(verified, environment("disk.img"));
    ASSERT_TRUE(again.Started());
    ASSERT_EQ(again.Wait(120), 0) << again.Output();
    EXPECT_NE(again.Output().find("Verifying the target disk..."), std::string::npos)
        << again.Output();
    EXPECT_TRUE(withoutSerial(ReadBytes(dir.File("disk.img"))) == whole);
}

}  // namespace

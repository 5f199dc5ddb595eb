// -delta: the KRV restore and the flat write read each run of the target first and
// write only the sectors that differ. The disk ends byte for byte as a plain run
// leaves it; the boot signature still comes off before any other sector changes and
// goes back last, so a job stopped at any write leaves the old disk or a disk without
// a signature; -verify reads back every sector the job meant to write.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "format/mbr.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/power_cut.h"
#include "support/process.h"
#include "support/recording_host.h"

namespace {

// ---- Images and disks ------------------------------------------------------------

// The KRV images: a tree of several files and folders; changed gives one file new
// contents and another a new length, other a tree of other names and sizes.
enum class Tree { Base, FewFilesChanged, Other };

std::vector<u8> KrvImageBytes(Tree tree) {
    KrvNode root;
    root.isDirectory = true;
    if (tree == Tree::Other) {
        root.children = {
            KrvFolder("APPS", {KrvFile("TOOL.EXE", PatternBytes(70000, 40)),
                               KrvFolder("CFG", {KrvFile("A.INI", PatternBytes(900, 41))})}),
            KrvFile("LOG.TXT", PatternBytes(12000, 42)),
        };
    } else {
        const bool changed = tree == Tree::FewFilesChanged;
        root.children = {
            KrvFile("ONE.BIN", PatternBytes(100, 1)),
            KrvFolder("DIR",
                      {KrvFolder("SUB", {KrvFile("X.TXT", PatternBytes(50, changed ? 9 : 2))})}),
            KrvFile("TWO.BIN", PatternBytes(changed ? 5000 : 3000, 3)),
            KrvFile("BIG.BIN", PatternBytes(60000, 4)),
        };
    }
    KrvImage image = BuildKrvImage(root, {});
    EXPECT_TRUE(image.ok);
    return image.bytes;
}

// ---- The cases: what the disk holds, and what is written over it ------------------

enum class Before {
    Stale,               // bytes of no volume
    SameImage,           // a plain run of the image itself
    FewChanges,          // a plain run of an image differing in a few files or sectors
    OtherImage,          // a plain run of a wholly different image
    FromSmallerDisk,     // (KRV) the image as restored onto a smaller disk
    FromLargerDisk,      // (KRV) the image as restored onto a larger disk, cut to this one
    HalfWrittenEarlier,  // the same image, stopped half way: no signature
};

struct DeltaCase {
    const char* name;
    Job job;
    Before before;
};

// clang-format off
const DeltaCase kCases[] = {
    {"Stale",              Job::KrvRestore, Before::Stale},
    {"SameImage",          Job::KrvRestore, Before::SameImage},
    {"FewFilesChanged",    Job::KrvRestore, Before::FewChanges},
    {"OtherImage",         Job::KrvRestore, Before::OtherImage},
    {"FromSmallerDisk",    Job::KrvRestore, Before::FromSmallerDisk},
    {"FromLargerDisk",     Job::KrvRestore, Before::FromLargerDisk},
    {"HalfWrittenEarlier", Job::KrvRestore, Before::HalfWrittenEarlier},
    {"Stale",              Job::FlatWrite,  Before::Stale},
    {"SameImage",          Job::FlatWrite,  Before::SameImage},
    {"FewSectorsChanged",  Job::FlatWrite,  Before::FewChanges},
    {"OtherImage",         Job::FlatWrite,  Before::OtherImage},
    {"HalfWrittenEarlier", Job::FlatWrite,  Before::HalfWrittenEarlier},
};
// clang-format on

std::vector<u8> NewImage(Job job) {
    return job == Job::KrvRestore ? KrvImageBytes(Tree::Base) : FlatImageBytes(1);
}

FakeDisk DiskBefore(const DeltaCase& c) {
    const Job job = c.job;
    FakeDisk disk = StaleDisk(job);
    switch (c.before) {
        case Before::Stale:
            break;
        case Before::SameImage:
        case Before::HalfWrittenEarlier:
            disk.data = PlainResult(job, disk, NewImage(job));
            if (c.before == Before::HalfWrittenEarlier) {
                StoreLe16(disk.data.data() + MBR_SIGNATURE, 0);
                std::fill(disk.data.end() - 40 * SECTOR_BYTES, disk.data.end(), STALE_BYTE);
            }
            break;
        case Before::FewChanges:
            disk.data = PlainResult(job, disk,
                                    job == Job::KrvRestore ? KrvImageBytes(Tree::FewFilesChanged)
                                                           : FlatImageBytes(1, true));
            break;
        case Before::OtherImage:
            disk.data = PlainResult(job, disk,
                                    job == Job::KrvRestore ? KrvImageBytes(Tree::Other)
                                                           : FlatImageBytes(77, false, 900));
            break;
        case Before::FromSmallerDisk:
        case Before::FromLargerDisk: {
            const u32 cylinders = c.before == Before::FromSmallerDisk ? 100 : 260;
            const std::vector<u8> other =
                PlainResult(job, StaleDisk(job, cylinders), KrvImageBytes(Tree::Base));
            std::copy_n(other.begin(), std::min(other.size(), disk.data.size()), disk.data.begin());
            break;
        }
    }
    return disk;
}

void PrintTo(const DeltaCase& c, std::ostream* os) {
    *os << JobName(c.job) << "/" << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<DeltaCase>& info) {
    return std::string(JobName(info.param.job)) + "_" + info.param.name;
}

// ---- The same disk as a plain run, with only what differs written -----------------

class DeltaResult : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaResult, EndsWithThePlainRunsBytesWritingOnlyWhatDiffers) {
    const DeltaCase& c = GetParam();
    const FakeDisk before = DiskBefore(c);
    const std::vector<u8> image = NewImage(c.job);
    RecordingHost plain;
    plain.disks[1] = before;
    ASSERT_EQ(plain.Run(c.job, image), 0) << ToUtf8(plain.console);
    const std::vector<u8>& whole = plain.disks[1].data;
    ASSERT_TRUE(Signed(whole));

    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "-delta -verify" : "-delta");
        RecordingHost host;
        host.disks[1] = before;
        ASSERT_EQ(host.Run(c.job, image, {.verify = verify, .delta = true}), 0)
            << ToUtf8(host.console);
        EXPECT_TRUE(host.disks[1].data == whole) << "the disk differs from a plain run's";
        if (!verify) {
            EXPECT_EQ(host.console, plain.console);
        }

        // Behind sector 0, the sectors written are exactly those that held something
        // else; sector 0 is written at most twice, without its signature and then with it.
        std::set<u64> differing, written;
        for (u64 s = 1; s < whole.size() / SECTOR_BYTES; ++s) {
            if (!std::equal(whole.begin() + static_cast<long>(s * SECTOR_BYTES),
                            whole.begin() + static_cast<long>((s + 1) * SECTOR_BYTES),
                            before.data.begin() + static_cast<long>(s * SECTOR_BYTES)))
                differing.insert(s);
        }
        int sector0Writes = 0;
        for (const DiskOp& w : host.Writes()) {
            sector0Writes += w.first == 0 ? 1 : 0;
            for (u64 s = std::max<u64>(w.first, 1); s < w.first + w.count; ++s)
                EXPECT_TRUE(written.insert(s).second) << "sector " << s << " written twice";
        }
        EXPECT_TRUE(written == differing)
            << written.size() << " sectors written, " << differing.size() << " differ";
        EXPECT_LE(sector0Writes, 2);
        if (c.before == Before::SameImage) {
            EXPECT_EQ(host.SectorsWritten(), 0u) << "a disk that holds the result was written";
        }
        if (verify) {
            // The read-back covers the sectors left alone as well as those written.
            const std::string kinds = host.Kinds();
            EXPECT_EQ(kinds.find('W', kinds.rfind('D')), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, DeltaResult, ::testing::ValuesIn(kCases), CaseName);

// A second restore of the same image differs only in the volume serial number, the
// run's tick count: the boot sector, and sector 0 twice for the signature's sake.
TEST(DeltaRestore, OfTheSameImageAtAnotherTimeWritesTheBootSectorBetweenTheTwoMbrWrites) {
    const std::vector<u8> image = KrvImageBytes(Tree::Base);
    RecordingHost host;
    host.disks[1] = StaleDisk(Job::KrvRestore);
    host.disks[1].data = PlainResult(Job::KrvRestore, host.disks[1], image);
    SetHost(&host.Services());  // the earlier run's host put the Linux host back
    host.now = 987654;
    ASSERT_EQ(host.Run(Job::KrvRestore, image, {.delta = true}), 0) << ToUtf8(host.console);
    const u32 bootSector = KRV_TRACK;  // partition 1 starts at the second track
    const std::vector<DiskOp> writes = host.Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].first, 0u);
    EXPECT_EQ(writes[0].signature, 0);
    EXPECT_EQ(writes[1].first, bootSector);
    EXPECT_EQ(writes[1].count, 1u);
    EXPECT_EQ(writes[2].first, 0u);
    EXPECT_EQ(writes[2].signature, MBR_SIGNATURE_VALUE);
    // The comparison reads the medium: the host's cache is dropped before the first
    // write and the reads it compares with.
    const std::string kinds = host.Kinds();
    const size_t drop = kinds.find('D');
    ASSERT_NE(drop, std::string::npos);
    EXPECT_LT(drop, kinds.find('W'));
    // Unsigned sector 0 is flushed before the boot sector, which is flushed before the
    // final sector 0.
    const size_t first = kinds.find('W');
    EXPECT_EQ(kinds[first + 1], 'F');
    const size_t last = kinds.rfind('W');
    EXPECT_EQ(kinds[last - 1], 'F');
    EXPECT_EQ(kinds[last + 1], 'F');
}

// ---- Stopped at any write ----------------------------------------------------------

class DeltaCrash : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaCrash, AtEachWriteLeavesTheOldDiskOrNoSignatureAndTheNextRunCompletes) {
    const DeltaCase& c = GetParam();
    const FakeDisk before = DiskBefore(c);
    const std::vector<u8> image = NewImage(c.job);
    RecordingHost reference;
    reference.disks[1] = before;
    ASSERT_EQ(reference.Run(c.job, image, {.delta = true}), 0) << ToUtf8(reference.console);
    const std::vector<u8> whole = reference.disks[1].data;
    const int writes = reference.disks[1].log.writes;

    ExpectEveryPowerCutSafe<RecordingHost>(before, whole, writes, [&](RecordingHost& host) {
        return host.Run(c.job, image, {.delta = true});
    });
}

INSTANTIATE_TEST_SUITE_P(Disks, DeltaCrash, ::testing::ValuesIn(kCases), CaseName);

// A write that fails, at each write of a job that changes a few files or sectors:
// the job fails, and the disk is the old one or has no signature.
TEST(DeltaFailedWrite, FailsTheJobAndLeavesTheOldDiskOrNoSignature) {
    for (const Job job : {Job::KrvRestore, Job::FlatWrite}) {
        SCOPED_TRACE(JobName(job));
        const FakeDisk before = DiskBefore({"", job, Before::FewChanges});
        const std::vector<u8> image = NewImage(job);
        RecordingHost reference;
        reference.disks[1] = before;
        ASSERT_EQ(reference.Run(job, image, {.delta = true}), 0);
        const std::vector<DiskOp> writes = reference.Writes();
        ASSERT_GE(writes.size(), 3u);
        for (size_t k = 0; k < writes.size(); ++k) {
            SCOPED_TRACE("write " + std::to_string(k) + " fails");
            RecordingHost host;
            host.disks[1] = before;
            host.disks[1].failWriteAt = static_cast<i64>(writes[k].first);
            host.disks[1].failWriteOccurrence = writes[k].first == 0 ? (k == 0 ? 0 : 1) : 0;
            EXPECT_NE(host.Run(job, image, {.delta = true}), 0);
            EXPECT_EQ(host.disks[1].log.failedWrites, 1);
            EXPECT_FALSE(Signed(host.disks[1].data) && host.disks[1].data != before.data);
            EXPECT_EQ(host.console.find(L"uccessfully"), std::wstring::npos);
        }
    }
}

// A write that lands changed, hidden by the host's cache, is found by -verify.
TEST(DeltaVerify, FindsAChangedWriteAndLeavesNoSignature) {
    const FakeDisk before = DiskBefore({"", Job::FlatWrite, Before::FewChanges});
    RecordingHost host;
    host.disks[1] = before;
    host.disks[1].changeSector = 500;
    host.disks[1].cacheHidesChange = true;
    EXPECT_EQ(host.Run(Job::FlatWrite, FlatImageBytes(1), {.verify = true, .delta = true}), 4);
    EXPECT_EQ(host.disks[1].log.changedWrites, 1);
    EXPECT_NE(host.console.find(L"***ERROR*** Verification failed at sector 000001F4!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_NE(host.console.find(NO_VOLUME_TEXT), std::wstring::npos);
    EXPECT_FALSE(Signed(host.disks[1].data));
}

// Interrupted while it has found nothing to change, a delta leaves the disk as it
// was and does not call it unusable; interrupted later, it does, as without -delta.
TEST(DeltaInterrupt, BeforeAnyChangeLeavesTheDiskAsItWas) {
    struct Case {
        Before before;
        bool untouched;
    };
    for (const Case& c : {Case{Before::SameImage, true}, Case{Before::FewChanges, false}}) {
        SCOPED_TRACE(c.untouched ? "same image" : "a few sectors changed");
        const FakeDisk before = DiskBefore({"", Job::FlatWrite, c.before});
        RecordingHost host;
        host.disks[1] = before;
        host.interruptAtRead = 1;  // sector 0, then the disk compared with the first chunk
        WriteBytes(host.file, FlatImageBytes(1));
        const std::wstring line = L"-y -norestart -writeflat -delta " + host.name;
        EXPECT_EQ(VodraMain(line.c_str()), 128 + SIGINT) << ToUtf8(host.console);
        EXPECT_NE(host.console.find(INTERRUPTED_TEXT), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_EQ(host.console.find(NO_VOLUME_TEXT) == std::wstring::npos, c.untouched)
            << ToUtf8(host.console);
        if (c.untouched) {
            EXPECT_TRUE(host.disks[1].data == before.data);
            EXPECT_TRUE(host.Writes().empty());
        } else {
            EXPECT_FALSE(Signed(host.disks[1].data));
        }
    }
}

// A sector of the disk that cannot be read is not compared: its slice is written as
// without -delta, and the disk ends the same.
TEST(DeltaUnreadable, ASliceThatCannotBeReadIsWrittenWhole) {
    for (const Job job : {Job::KrvRestore, Job::FlatWrite}) {
        SCOPED_TRACE(JobName(job));
        const FakeDisk before = DiskBefore({"", job, Before::SameImage});
        const std::vector<u8> image = NewImage(job);
        RecordingHost host;
        host.disks[1] = before;
        host.disks[1].failReadAt = job == Job::KrvRestore ? 144 + 77 : 500;
        ASSERT_EQ(host.Run(job, image, {.delta = true}), 0) << ToUtf8(host.console);
        EXPECT_TRUE(host.disks[1].data == before.data);
        EXPECT_GT(host.disks[1].log.failedReads, 0);
        bool wroteIt = false;
        for (const DiskOp& w : host.Writes())
            wroteIt = wroteIt || (static_cast<i64>(w.first) <= host.disks[1].failReadAt &&
                                  host.disks[1].failReadAt < static_cast<i64>(w.first + w.count));
        EXPECT_TRUE(wroteIt) << "the unreadable sector was not written";
    }
}

}  // namespace

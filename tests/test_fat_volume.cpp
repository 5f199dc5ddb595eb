#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "disk/disk_device.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/mbr.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"

namespace {

// A built disk behind an in-memory disk, with the volume bound to it.
class MountedDisk {
  public:
    // Builds and binds but does not mount, so that a test can still damage the bytes or choose a
    // failing sector. Tests that patch the bytes first assert that they are not empty, since the
    // patch would otherwise write through a bad pointer.
    MountedDisk(const VolumeShape& shape, const FsNode& root) : shape_(shape) {
        disk.bytes = BuildFatDisk(shape, root);
        disk.dwSectorBytes = shape.wBytesPerSector;
        // The volume reaches the disk through this member's address, so a fail sector set or a log
        // cleared after this call still takes effect.
        BindMemoryDisk(&volume, &disk);
    }
    // Also runs after a refused mount and after a test's own release, so ReleaseVolume has to
    // accept a volume that holds no buffers.
    ~MountedDisk() { ReleaseVolume(&volume); }

    int Mount() { return MountVolume(&volume, sector0, boot); }
    // Points into disk.bytes at the partition's first sector, for example 63 * 512 = 32256. The
    // pointer holds only as long as the vector is not resized.
    u8* BootBytes() {
        return disk.bytes.data() + static_cast<size_t>(shape_.dwPartitionStart) * 512;
    }
    const VolumeShape& shape() const { return shape_; }

    MemoryDisk disk;
    FatVolume volume;
    // MountVolume copies sector 0 and the partition's boot sector into these two buffers.
    u8 sector0[512] = {};
    u8 boot[512] = {};

  private:
    VolumeShape shape_;
};

// The smallest convenient FAT16 disk: 4337 partition sectors at one sector per cluster, less 64 *
// 32 / 512 = 4 root sectors, the reserved area and the FATs, still leave the 4085 clusters a mount
// requires. Shrinking it can turn the volume into FAT12 and make unrelated tests fail.
VolumeShape SmallShape() {
    VolumeShape shape;
    shape.dwDiskSectors = 4400;
    shape.dwPartitionStart = 63;
    shape.bySectorsPerCluster = 1;
    shape.wRootEntries = 64;
    return shape;
}

// The file starts at cluster 2, so its size sets the chain: 5 * 512 bytes on SmallShape occupy
// clusters 2 to 6.
FsNode OneFile(u32 size) {
    return DirNode("", {FileNode("DATA.BIN", size, 3)});
}

TEST(MountVolumeTest, DerivesTheGeometryAndReadsFatAndRoot) {
    VolumeShape shape;
    shape.dwDiskSectors = 40000;
    shape.dwPartitionStart = 63;
    shape.bySectorsPerCluster = 4;
    shape.byFatCount = 2;
    shape.wRootEntries = 512;
    shape.wReservedSectors = 4;
    MountedDisk m(shape, OneFile(5000));
    ASSERT_FALSE(m.disk.bytes.empty());
    const FatLayout layout = LayoutOf(shape);

    ASSERT_EQ(m.Mount(), 0);
    const FatVolume& v = m.volume;
    // Counted from the start of the disk, not of the partition: 63 sectors before it plus 4
    // reserved ones give 67.
    EXPECT_EQ(v.wFirstFatSector, 63 + 4);
    EXPECT_EQ(v.wSectorsPerFat, layout.dwSectorsPerFat);
    EXPECT_EQ(v.wRootDirSector, 67 + 2 * layout.dwSectorsPerFat);
    // 512 entries of 32 bytes are 16384 bytes, or 32 sectors.
    EXPECT_EQ(v.wRootDirSectors, 32);
    EXPECT_EQ(v.wRootEntries, 512);
    EXPECT_EQ(v.wFirstDataSector, layout.dwFirstDataSector);
    EXPECT_EQ(v.wBytesPerSector, 512);
    EXPECT_EQ(v.wSectorsPerCluster, 4);
    EXPECT_EQ(v.dwBytesPerCluster, 2048u);
    // 2048 bytes per cluster divided by 32 bytes per entry.
    EXPECT_EQ(v.wDirEntriesPerCluster, 64);
    EXPECT_EQ(v.dwPartitionSectors, 40000u - 63);
    // The partition length minus a first data sector counted from the medium.
    EXPECT_EQ(v.wClusterCount, (40000u - 63 - layout.dwFirstDataSector) / 4);
    EXPECT_EQ(v.wNextFreeCluster, 0);
    EXPECT_EQ(v.wHeaderSectors, 0);

    EXPECT_EQ(std::memcmp(m.sector0, m.disk.bytes.data(), 512), 0);
    EXPECT_EQ(std::memcmp(m.boot, m.disk.bytes.data() + 63 * 512, 512), 0);
    // The FAT is kept in its on-disk byte form, which is why a plain memory compare works and why
    // the tests read entries with LoadLe16.
    EXPECT_EQ(std::memcmp(v.pFat, m.disk.bytes.data() + 67 * 512, layout.dwSectorsPerFat * 512), 0);
    EXPECT_EQ(
        std::memcmp(v.pRootDir, m.disk.bytes.data() + size_t(v.wRootDirSector) * 512, 32 * 512), 0);
    // FAT copy 1 only, then the root directory.
    ASSERT_EQ(m.disk.transfers.size(), 4u);
    // Transfers 0 and 1 fetched sector 0 and the boot sector. The FAT and the root directory then
    // take one transfer each, however many sectors they span.
    EXPECT_EQ(m.disk.transfers[2].dwFirst, 67u);
    EXPECT_EQ(m.disk.transfers[2].dwCount, layout.dwSectorsPerFat);
    EXPECT_EQ(m.disk.transfers[3].dwFirst, v.wRootDirSector);
    EXPECT_EQ(m.disk.transfers[3].dwCount, 32u);
}

// Runs the same engine over a real DiskDevice on a fake platform, to cover the callbacks that
// MountedDisk replaces with its in-memory disk.
TEST(MountVolumeTest, DeviceCallbacksGoThroughTheDiskDevice) {
    VolumeShape shape = SmallShape();
    const std::vector<u8> bytes = BuildFatDisk(shape, OneFile(700));
    ASSERT_FALSE(bytes.empty());
    FakePlatform host;
    FakeDisk fake = MakeFakeDisk(shape.dwDiskSectors);
    fake.data = bytes;
    host.disks[1] = fake;
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));

    // Owner and both callbacks are filled in by hand and must be set before MountVolume, which
    // already reads through them.
    FatVolume volume = {};
    volume.pOwner = &device;
    volume.pfnReadSectors = ReadSectorsCallback;
    volume.pfnWriteSectors = WriteSectorsCallback;
    u8 sector0[512];
    u8 boot[512];
    ASSERT_EQ(MountVolume(&volume, sector0, boot), 0);
    // The cluster size is known only after the mount, so the buffer cannot be sized earlier.
    std::vector<u8> cluster(volume.dwBytesPerCluster);
    ASSERT_EQ(ReadCluster(&volume, 2, cluster.data(), volume.dwBytesPerCluster), 0);
    // Compared with the separate copy in bytes, which the write further down does not alter.
    EXPECT_EQ(std::memcmp(cluster.data(), bytes.data() + ClusterOffset(shape, 2), 512), 0);

    std::memset(cluster.data(), 0x5A, cluster.size());
    ASSERT_EQ(WriteCluster(&volume, 7, cluster.data(), volume.dwBytesPerCluster), 0);
    EXPECT_EQ(host.disks[1].data[ClusterOffset(shape, 7)], 0x5A);
    // The device refuses a buffer smaller than the sectors asked for.
    EXPECT_EQ(ReadCluster(&volume, 2, cluster.data(), 100), -1);
    ReleaseVolume(&volume);
    device.Close();
}

// A geometry the engine cannot handle: the mount fails having read nothing but
// sector 0 and the boot sector.
struct DamagedBoot {
    const char* name;
    // Edits sector 0 and the boot sector in place on the built disk, before the mount.
    std::function<void(u8* sector0, u8* boot)> damage;
};

const DamagedBoot kDamagedBoots[] = {
    {"chs_start_sector_0x40", [](u8* s0, u8*) { s0[MBR_PART1_START_SECTOR] = 0x41; }},
    {"chs_start_sector_0x80", [](u8* s0, u8*) { s0[MBR_PART1_START_SECTOR] = 0x81; }},
    {"bytes_per_sector_0", [](u8*, u8* b) { StoreLe16(b + BPB_BYTES_PER_SECTOR, 0); }},
    {"bytes_per_sector_16", [](u8*, u8* b) { StoreLe16(b + BPB_BYTES_PER_SECTOR, 16); }},
    {"bytes_per_sector_odd", [](u8*, u8* b) { StoreLe16(b + BPB_BYTES_PER_SECTOR, 513); }},
    {"bytes_per_sector_768", [](u8*, u8* b) { StoreLe16(b + BPB_BYTES_PER_SECTOR, 768); }},
    {"sectors_per_cluster_0", [](u8*, u8* b) { b[BPB_SECTORS_PER_CLUSTER] = 0; }},
    {"reserved_sectors_0", [](u8*, u8* b) { StoreLe16(b + BPB_RESERVED_SECTORS, 0); }},
    {"fat_count_0", [](u8*, u8* b) { b[BPB_FAT_COUNT] = 0; }},
    {"sectors_per_fat_0", [](u8*, u8* b) { StoreLe16(b + BPB_SECTORS_PER_FAT, 0); }},
    {"root_entries_absurd", [](u8*, u8* b) { StoreLe16(b + BPB_ROOT_ENTRIES, 0xFFFF); }},
    {"fat_past_partition", [](u8*, u8* b) { StoreLe16(b + BPB_SECTORS_PER_FAT, 3000); }},
    // A partition long enough that only the 16-bit sector fields stand in the way.
    {"fat_past_sector_65535",
     [](u8* s0, u8* b) {
         StoreLe32(s0 + MBR_PART1_LENGTH, 0x01000000);
         StoreLe16(b + BPB_SECTORS_PER_FAT, 0x8000);
     }},
    {"root_past_sector_65535",
     [](u8* s0, u8* b) {
         StoreLe32(s0 + MBR_PART1_LENGTH, 0x01000000);
         StoreLe16(b + BPB_SECTORS_PER_FAT, 0x7FD0);
         StoreLe16(b + BPB_ROOT_ENTRIES, 0x2000);
     }},
    {"reserved_past_sector_65535",
     [](u8* s0, u8* b) {
         StoreLe32(s0 + MBR_PART1_LENGTH, 0x01000000);
         StoreLe16(b + BPB_RESERVED_SECTORS, 0xFFF0);
     }},
    {"partition_too_short", [](u8* s0, u8*) { StoreLe32(s0 + MBR_PART1_LENGTH, 20); }},
    // Without the table's signature nothing but the hidden sectors places the volume,
    // and they disagree with entry 1.
    {"hidden_below_start_no_table",
     [](u8* s0, u8* b) {
         StoreLe16(s0 + MBR_SIGNATURE, 0);
         StoreLe32(b + BPB_HIDDEN_SECTORS, 62);
     }},
    {"hidden_above_start_no_table",
     [](u8* s0, u8* b) {
         StoreLe16(s0 + MBR_SIGNATURE, 0);
         StoreLe32(b + BPB_HIDDEN_SECTORS, 64);
     }},
    // Low 16 bits equal the partition start: the FAT is still not at sector 64.
    {"hidden_plus_65536_no_table",
     [](u8* s0, u8* b) {
         StoreLe16(s0 + MBR_SIGNATURE, 0);
         StoreLe32(b + BPB_HIDDEN_SECTORS, 63 + 0x10000);
     }},
};

// GoogleTest finds this overload by argument type and prints the case name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const DamagedBoot& c, std::ostream* os) {
    *os << c.name;
}

class DamagedBootTest : public ::testing::TestWithParam<DamagedBoot> {};

// Shows that the mount refuses, not which of its checks did so; the reasons are tested separately
// through MountFailure.
TEST_P(DamagedBootTest, MountRefusesAndReadsNothingElse) {
    MountedDisk m(SmallShape(), OneFile(100));
    ASSERT_FALSE(m.disk.bytes.empty());
    GetParam().damage(m.disk.bytes.data(), m.BootBytes());

    EXPECT_EQ(m.Mount(), -1);
    for (const DiskTransfer& t : m.disk.transfers) {
        // 63 is SmallShape's partition start. Either sector is accepted because damage in the
        // partition entry can end the mount before the boot sector is read.
        EXPECT_TRUE(t.dwFirst == 0 || t.dwFirst == 63) << "read at sector " << t.dwFirst;
        EXPECT_EQ(t.dwCount, 1u);
    }
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Boots, DamagedBootTest, ::testing::ValuesIn(kDamagedBoots),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the partition table places the volume, a boot sector counting other hidden
// sectors (a formatter given an offset but no count writes 0) is read at the
// partition's start: the boot buffer carries the start, the volume keeps the count.
class HiddenSectorsOffTest : public ::testing::TestWithParam<u32> {};

TEST_P(HiddenSectorsOffTest, MountsAtThePartitionsStart) {
    const VolumeShape shape = SmallShape();
    MountedDisk m(shape, OneFile(100));
    ASSERT_FALSE(m.disk.bytes.empty());
    StoreLe32(m.BootBytes() + BPB_HIDDEN_SECTORS, GetParam());

    ASSERT_EQ(m.Mount(), 0);
    const FatLayout layout = LayoutOf(shape);
    EXPECT_EQ(m.volume.wFirstFatSector, layout.dwFirstFatSector);
    EXPECT_EQ(m.volume.wRootDirSector, layout.dwRootDirSector);
    EXPECT_EQ(m.volume.dwBootHiddenSectors, GetParam());
    EXPECT_EQ(LoadLe32(m.boot + BPB_HIDDEN_SECTORS), shape.dwPartitionStart);
    // The root directory read is the volume's: its one file comes first.
    EXPECT_EQ(std::memcmp(m.volume.pRootDir,
                          m.disk.bytes.data() + size_t{layout.dwRootDirSector} * 512, 512),
              0);
    // The disk itself keeps its boot sector as it was.
    EXPECT_EQ(LoadLe32(m.BootBytes() + BPB_HIDDEN_SECTORS), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Counts, HiddenSectorsOffTest,
                         ::testing::Values(0u, 62u, 64u, 63u + 0x10000u));

// A hidden-sector count of 65536 or more that matches the partition start puts the
// FAT beyond sector 65535; its low 16 bits would name sector 64 + 1.
TEST(MountVolumeTest, RefusesAPartitionBeyondSector65535) {
    VolumeShape shape = SmallShape();
    shape.dwPartitionStart = 0x10000 + 63;
    // The disk grows with the partition start, 65599, so that the partition keeps 4400 sectors and
    // its size is no reason for a refusal.
    shape.dwDiskSectors = shape.dwPartitionStart + 4400;
    MountedDisk m(shape, OneFile(100));
    ASSERT_FALSE(m.disk.bytes.empty());
    // Makes sure the hidden-sector count matches the start; otherwise the mount could fail for
    // that mismatch instead of the 16-bit limit.
    ASSERT_EQ(LoadLe32(m.disk.bytes.data() + shape.dwPartitionStart * 512 + BPB_HIDDEN_SECTORS),
              shape.dwPartitionStart);

    EXPECT_EQ(m.Mount(), -1);
    ASSERT_EQ(m.disk.transfers.size(), 2u);
    // The boot sector is still read at its full 32-bit number; only what lies behind it has to fit
    // in 16 bits.
    EXPECT_EQ(m.disk.transfers[1].dwFirst, shape.dwPartitionStart);
}

TEST(MountVolumeTest, FailsOnEveryFailedRead) {
    const VolumeShape shape = SmallShape();
    const FatLayout layout = LayoutOf(shape);
    // One sector from each of the mount's four reads. For the FAT it is the last sector, so an
    // error at the tail of a long transfer must fail the mount too.
    for (u32 sector :
         {0u, 63u, layout.dwFirstFatSector + layout.dwSectorsPerFat - 1, layout.dwRootDirSector}) {
        MountedDisk m(shape, OneFile(100));
        m.disk.dwFailSector = sector;
        EXPECT_EQ(m.Mount(), -1) << "failing sector " << sector;
    }
}

TEST(MountVolumeTest, ReleaseTwiceDoesNothing) {
    MountedDisk m(SmallShape(), OneFile(100));
    ASSERT_EQ(m.Mount(), 0);
    ReleaseVolume(&m.volume);
    // The first release clears both pointers, which makes the second one harmless. The destructor
    // of m then releases a third time.
    EXPECT_EQ(m.volume.pFat, nullptr);
    EXPECT_EQ(m.volume.pRootDir, nullptr);
    ReleaseVolume(&m.volume);
}

// The sector is the first data sector plus (cluster - 2) * 4, so cluster 5 gives d + 12. Nothing
// is range checked here: cluster 0 lands 8 sectors before the data area, and 0xFFFF needs a result
// wider than 16 bits.
TEST(ClusterTest, ClusterToSectorCountsFromTheDataArea) {
    VolumeShape shape = SmallShape();
    // Four times the sectors at four sectors per cluster keeps the cluster count in the FAT16
    // range.
    shape.dwDiskSectors = 4 * 4400;
    shape.bySectorsPerCluster = 4;
    MountedDisk m(shape, OneFile(100));
    ASSERT_EQ(m.Mount(), 0);
    const u32 d = m.volume.wFirstDataSector;
    EXPECT_EQ(ClusterToSector(&m.volume, 2), d);
    EXPECT_EQ(ClusterToSector(&m.volume, 5), d + 12);
    EXPECT_EQ(ClusterToSector(&m.volume, 0), d - 8);
    EXPECT_EQ(ClusterToSector(&m.volume, 0xFFFF), d + 4u * 0xFFFD);
}

TEST(ClusterTest, SmallBufferStillAsksForAWholeCluster) {
    VolumeShape shape = SmallShape();
    shape.dwDiskSectors = 4 * 4400;
    shape.bySectorsPerCluster = 4;
    MountedDisk m(shape, OneFile(4096));
    ASSERT_EQ(m.Mount(), 0);
    m.disk.transfers.clear();
    std::vector<u8> buffer(100, 0xEE);

    // The result is left unchecked; what counts is the request. It names all 4 sectors of the
    // cluster but passes on the caller's 100 bytes as the limit, leaving the refusal to the device
    // callback.
    ReadCluster(&m.volume, 2, buffer.data(), 100);
    ASSERT_EQ(m.disk.transfers.size(), 1u);
    EXPECT_EQ(m.disk.transfers[0].dwFirst, m.volume.wFirstDataSector);
    EXPECT_EQ(m.disk.transfers[0].dwCount, 4u);
    EXPECT_EQ(m.disk.transfers[0].dwBytes, 100u);

    // A larger buffer is offered as one cluster's bytes.
    std::vector<u8> big(8192);
    ASSERT_EQ(ReadCluster(&m.volume, 3, big.data(), 8192), 0);
    // The limit is the smaller of the buffer and the cluster: of 8192 bytes offered, 2048 are
    // passed on.
    EXPECT_EQ(m.disk.transfers[1].dwBytes, 2048u);
    EXPECT_EQ(std::memcmp(big.data(), m.disk.bytes.data() + ClusterOffset(shape, 3), 2048), 0);
}

TEST(ClusterTest, WriteClusterPutsOneClusterInPlace) {
    MountedDisk m(SmallShape(), OneFile(100));
    ASSERT_EQ(m.Mount(), 0);
    // Twice the cluster size, so that a write running past its cluster would show in the byte at
    // offset 512, which belongs to the free cluster 10.
    std::vector<u8> data(1024, 0x77);
    ASSERT_EQ(WriteCluster(&m.volume, 9, data.data(), 1024), 0);
    const u64 at = ClusterOffset(m.shape(), 9);
    EXPECT_EQ(m.disk.bytes[at], 0x77);
    EXPECT_EQ(m.disk.bytes[at + 511], 0x77);
    EXPECT_EQ(m.disk.bytes[at + 512], 0);
    // Cluster 9 lies 9 - 2 = 7 sectors into the data area at one sector per cluster.
    m.disk.dwFailSector = m.volume.wFirstDataSector + 7;
    EXPECT_EQ(WriteCluster(&m.volume, 9, data.data(), 1024), -1);
}

// Clusters 0 and 1 lie on the root directory and the FAT; no cluster lies past the FAT.
TEST(ClusterTest, NonDataClustersAreNeitherReadNorWritten) {
    MountedDisk m(SmallShape(), OneFile(100));
    ASSERT_EQ(m.Mount(), 0);
    const u32 entries = FatEntryCount(&m.volume);
    // Keeps the entry count below the end-of-chain marks and within the u16 it is cast to, so that
    // it stands for a plain cluster number just past the FAT.
    ASSERT_LT(entries, 0xFFF8u);
    m.disk.transfers.clear();
    std::vector<u8> buffer(512);
    for (u32 cluster : {0u, 1u, entries, 0xFFF7u}) {
        EXPECT_EQ(ReadCluster(&m.volume, static_cast<u16>(cluster), buffer.data(), 512), -1);
        EXPECT_EQ(WriteCluster(&m.volume, static_cast<u16>(cluster), buffer.data(), 512), -1);
    }
    // The refusal comes before the device is called, so not even a failed transfer is logged.
    EXPECT_TRUE(m.disk.transfers.empty());
}

TEST(ClusterChainTest, ReadsALongChainInParts) {
    MountedDisk m(SmallShape(), OneFile(5 * 512));
    ASSERT_EQ(m.Mount(), 0);
    const u8* file = m.disk.bytes.data() + ClusterOffset(m.shape(), 2);
    std::vector<u8> buffer(3 * 512);
    // The cluster argument is both input and output: it names where to read next, which lets a
    // caller fetch a long chain with a small buffer.
    u16 cluster = 2;

    EXPECT_EQ(ReadClusterChain(&m.volume, buffer.data(), &cluster, 3), 3);
    EXPECT_EQ(cluster, 5);
    EXPECT_EQ(std::memcmp(buffer.data(), file, 3 * 512), 0);
    // Only clusters 5 and 6 remain, so the call returns 2 instead of 3 and leaves the end mark
    // behind. The next call starts from that mark and returns 0 without touching the disk.
    EXPECT_EQ(ReadClusterChain(&m.volume, buffer.data(), &cluster, 3), 2);
    EXPECT_GE(cluster, FAT_END_MIN);
    EXPECT_EQ(std::memcmp(buffer.data(), file + 3 * 512, 2 * 512), 0);

    m.disk.transfers.clear();
    EXPECT_EQ(ReadClusterChain(&m.volume, buffer.data(), &cluster, 3), 0);
    u16 start = 2;
    EXPECT_EQ(ReadClusterChain(&m.volume, buffer.data(), &start, 0), 0);
    EXPECT_EQ(start, 2);
    EXPECT_TRUE(m.disk.transfers.empty());
    EXPECT_EQ(CountClusterChain(&m.volume, 2), 5);
    EXPECT_EQ(CountClusterChain(&m.volume, FAT_END), 0);
}

TEST(ClusterChainTest, FailedReadLeavesTheFailingCluster) {
    MountedDisk m(SmallShape(), OneFile(5 * 512));
    ASSERT_EQ(m.Mount(), 0);
    m.disk.dwFailSector = ClusterToSector(&m.volume, 4);
    std::vector<u8> buffer(5 * 512);
    u16 cluster = 2;
    // Clusters 2 and 3 were read, yet the result is -1 and not a partial count. The position stays
    // on cluster 4, which tells the caller where the read broke off.
    EXPECT_EQ(ReadClusterChain(&m.volume, buffer.data(), &cluster, 5), -1);
    EXPECT_EQ(cluster, 4);
}

// The third link of a five-cluster chain (2, 3, 4, 5, 6) is damaged.
struct DamagedChain {
    const char* name;
    u16 link;  // FAT entry 4
};

// Clusters 0 and 1 hold no file data, and 0xFFF0 is past the FAT but below the end marks, so it
// must not pass for a normal end. The last two stay in range and form loops: 2, 3, 4, 2 and so on,
// or 4 for ever.
const DamagedChain kDamagedChains[] = {
    {"points_at_free_0", 0}, {"points_at_reserved_1", 1}, {"points_past_the_fat", 0xFFF0},
    {"loops_back", 2},       {"points_at_itself", 4},
};

void PrintTo(const DamagedChain& c, std::ostream* os) {
    *os << c.name;
}

class DamagedChainTest : public ::testing::TestWithParam<DamagedChain> {};

TEST_P(DamagedChainTest, ChainReadsStayInsideTheFat) {
    MountedDisk m(SmallShape(), OneFile(5 * 512));
    ASSERT_EQ(m.Mount(), 0);
    ASSERT_LT(FatEntryCount(&m.volume), 0xFFF0u);
    // Changes only the FAT in memory. It must follow the mount, which would otherwise load the
    // undamaged chain over it.
    ASSERT_EQ(SetFatEntry(&m.volume, 4, GetParam().link), 0);
    // An in-range link can be followed and ends in a loop; the other links have to be refused.
    const bool loops = GetParam().link >= 2 && GetParam().link < FatEntryCount(&m.volume);

    // Counting has no limit from the caller, so a loop has to be reported as an error too, or the
    // count would never end.
    EXPECT_EQ(CountClusterChain(&m.volume, 2), -1);
    std::vector<u8> buffer(8 * 512);
    u16 cluster = 2;
    // Asks for more than the file's 5 clusters so that the walk crosses the damaged link. A loop
    // back to 2 yields 2, 3, 4, 2, 3, 4, 2, 3; a bad link stops after 4 and is left in cluster.
    const int read = ReadClusterChain(&m.volume, buffer.data(), &cluster, 8);
    if (loops) {
        EXPECT_EQ(read, 8);  // one call never reads more than asked for
    } else {
        EXPECT_EQ(read, -1);
        EXPECT_EQ(cluster, GetParam().link);
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, DamagedChainTest, ::testing::ValuesIn(kDamagedChains),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume with only an in-memory FAT of entries entries, allocated over bytes of
// memory so that a scan past the FAT finds zeros rather than a sanitizer fault.
class AllocTest : public ::testing::Test {
  protected:
    // Pass entries as a multiple of 256, since the sector count is a whole number: 256 entries * 2
    // / 512 = 1 sector. Call it once per test, because resetting volume_ drops the old pFat
    // without freeing it.
    void MakeFat(u32 entries, u16 clusterCount, u32 memoryEntries = 0) {
        volume_ = FatVolume{};
        volume_.wBytesPerSector = 512;
        volume_.wSectorsPerFat = static_cast<u16>(entries * 2 / 512);
        volume_.wClusterCount = clusterCount;
        const u32 bytes = 2 * (memoryEntries > entries ? memoryEntries : entries);
        // The trailing parentheses zero the memory, which makes the entries free to begin with.
        // ReleaseVolume takes over the buffer in TearDown.
        volume_.pFat = new u8[bytes]();
        // Entries 0 and 1 belong to no cluster and carry reserved values on a real FAT.
        Set(0, 0xFFF8);
        Set(1, 0xFFFF);
    }
    void TearDown() override { ReleaseVolume(&volume_); }
    u16 Get(u32 i) const { return LoadLe16(volume_.pFat + 2 * i); }
    void Set(u32 i, u16 v) { StoreLe16(volume_.pFat + 2 * i, v); }

    FatVolume volume_{};
};

// An argument of 0 starts a new chain; any other value here is the cluster to link from. The new
// cluster gets the end mark, and wNextFreeCluster remembers the last one handed out, so the fourth
// call finds 5 and leaves the chain ending at 4 alone.
TEST_F(AllocTest, FreshFatHandsOutRisingClustersAndLinksThem) {
    MakeFat(256, 200);
    EXPECT_EQ(AllocCluster(&volume_, 0), 2);
    EXPECT_EQ(AllocCluster(&volume_, 2), 3);
    EXPECT_EQ(AllocCluster(&volume_, 3), 4);
    EXPECT_EQ(Get(2), 3);
    EXPECT_EQ(Get(3), 4);
    EXPECT_EQ(Get(4), FAT_END);
    EXPECT_EQ(volume_.wNextFreeCluster, 4);
    EXPECT_EQ(AllocCluster(&volume_, 0), 5);
    EXPECT_EQ(Get(4), FAT_END);
}

// From 50 the scan finds nothing up to the bound of 200 and goes on from the bottom, where 7 is
// free. Entries 200 to 255 are free as well but must not be chosen.
TEST_F(AllocTest, WrapsOnceToAFreeEntryBelowTheStart) {
    MakeFat(256, 200);
    for (u32 c = 2; c < 200; ++c) Set(c, FAT_END);
    Set(7, FAT_FREE);
    volume_.wNextFreeCluster = 50;
    EXPECT_EQ(AllocCluster(&volume_, 0), 7);
    EXPECT_EQ(volume_.wNextFreeCluster, 7);
    EXPECT_EQ(Get(7), FAT_END);
}

TEST_F(AllocTest, FullFatGivesZeroAndResetsTheStart) {
    MakeFat(256, 200);
    for (u32 c = 2; c < 200; ++c) Set(c, FAT_END);
    volume_.wNextFreeCluster = 100;
    // With no cluster to give, the previous cluster keeps its end mark; linking it before the
    // search succeeded would cut the chain's end off. The start returns to 0, so a later call
    // searches from the bottom again.
    EXPECT_EQ(AllocCluster(&volume_, 150), 0);
    EXPECT_EQ(volume_.wNextFreeCluster, 0);
    EXPECT_EQ(Get(150), FAT_END);
    EXPECT_EQ(AllocCluster(&volume_, 0), 0);
    EXPECT_EQ(volume_.wNextFreeCluster, 0);
}

// Entries 200 to 255 are free but beyond the bound; 256 and above lie past the FAT.
TEST_F(AllocTest, BoundIsClampedToTheFat) {
    // The bound of 65535 exceeds the FAT's 256 entries, while the memory behind it reads as free
    // up to entry 1023. A scan without the clamp would therefore return 256 instead of 0.
    MakeFat(256, 0xFFFF, 1024);
    for (u32 c = 2; c < 256; ++c) Set(c, FAT_END);
    EXPECT_EQ(AllocCluster(&volume_, 0), 0);
    Set(255, FAT_FREE);
    EXPECT_EQ(AllocCluster(&volume_, 0), 255);
}

// Cluster 0 reads as "none free" and cluster 1 maps onto the root directory.
TEST_F(AllocTest, NeverHandsOutClustersZeroOrOne) {
    MakeFat(256, 200);
    Set(0, FAT_FREE);
    Set(1, FAT_FREE);
    EXPECT_EQ(AllocCluster(&volume_, 0), 2);
    // A start of 1 is raised to the first data cluster; 2 is already taken, so the result is 3.
    volume_.wNextFreeCluster = 1;
    EXPECT_EQ(AllocCluster(&volume_, 0), 3);
    EXPECT_EQ(Get(0), FAT_FREE);
    EXPECT_EQ(Get(1), FAT_FREE);
}

TEST_F(AllocTest, PreviousClusterPastTheFatIsRefused) {
    MakeFat(256, 200);
    // 256 is the first number past the FAT. The check comes before the search, so no cluster is
    // marked as used without a chain that leads to it.
    EXPECT_EQ(AllocCluster(&volume_, 256), 0);
    EXPECT_EQ(Get(2), FAT_FREE);
}

TEST(FatEntryTest, AccessIsRangeChecked) {
    MountedDisk m(SmallShape(), OneFile(3 * 512));
    ASSERT_EQ(m.Mount(), 0);
    const u32 entries = FatEntryCount(&m.volume);
    EXPECT_EQ(entries, m.volume.wSectorsPerFat * 512u / 2);
    // A marker value: the failed read further down must leave the output as it was.
    u16 value = 0x1234;
    EXPECT_EQ(GetFatEntry(&m.volume, 2, &value), 0);
    // The file fills clusters 2, 3 and 4, so entry 2 links to 3.
    EXPECT_EQ(value, 3);
    EXPECT_EQ(SetFatEntry(&m.volume, entries - 1, 0xABCD), 0);
    EXPECT_EQ(LoadLe16(m.volume.pFat + 2 * (entries - 1)), 0xABCD);
    value = 0x1234;
    EXPECT_EQ(GetFatEntry(&m.volume, entries, &value), -1);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(SetFatEntry(&m.volume, entries, 1), -1);
}

TEST(DirEntryTest, FormatKeepsTheOtherBytes) {
    u8 bytes[DIR_ENTRY_SIZE];
    // Each byte shows its own offset, so a field read from the wrong place is visible. Offsets 26
    // and 27 hold BA and BB, which gives 0xBBBA in little-endian order.
    for (u32 i = 0; i < DIR_ENTRY_SIZE; ++i) bytes[i] = static_cast<u8>(0xA0 + i);
    DirEntry entry;
    ParseDirEntry(bytes, &entry);
    EXPECT_EQ(entry.bAttr, 0xA0 + 11);
    EXPECT_EQ(entry.wFirstCluster, 0xBBBA);
    EXPECT_EQ(entry.dwFileSize, 0xBFBEBDBCu);
    entry.wFirstCluster = 0x0102;
    entry.dwFileSize = 0x03040506;
    FormatDirEntry(entry, bytes);
    EXPECT_EQ(EntryFirstCluster(bytes), 0x0102);
    EXPECT_EQ(EntryFileSize(bytes), 0x03040506u);
    // Bytes 12 and 25 are the two ends of the stretch between the attribute and the first cluster,
    // which formatting must not overwrite.
    EXPECT_EQ(bytes[12], 0xA0 + 12);
    EXPECT_EQ(bytes[25], 0xA0 + 25);
}

}  // namespace

namespace {

// A FAT larger than 16-bit cluster numbers need is damage: it is refused before any
// of it is read or kept, however far the partition reaches.
TEST(MountVolumeTest, RefusesAFatLargerThanClusterNumbersReach) {
    VolumeShape shape;
    shape.dwDiskSectors = 60000;
    const struct {
        u16 sectorsPerFat;
        int result;
    } cases[] = {{257, 0}, {258, -1}, {4000, -1}};
    // All 65536 cluster numbers at 2 bytes each fill 256 sectors. One sector more is still
    // accepted; 258 is refused.
    for (const auto& c : cases) {
        MountedDisk m(shape, DirNode("", {}));
        ASSERT_FALSE(m.disk.bytes.empty());
        StoreLe16(m.BootBytes() + BPB_SECTORS_PER_FAT, c.sectorsPerFat);
        EXPECT_EQ(m.Mount(), c.result) << c.sectorsPerFat;
        if (c.result != 0) {
            for (const DiskTransfer& t : m.disk.transfers) EXPECT_LE(t.dwFirst, 63u);
        }
    }
}

}  // namespace

namespace {

// Each refusal of the mount names its own reason, and a volume is FAT16 by its
// cluster count alone: 4085 to 65524.
struct RefusalCase {
    const char* name;
    // 0 asks the test to search for the smallest disk that still counts as FAT16.
    u32 diskSectors;
    u8 sectorsPerCluster;
    // May be nullptr, which leaves the built disk as it is.
    void (*patch)(u8* sector0, u8* boot);
    // None means that the mount must succeed.
    MountFailure failure;
};

// clang-format off
const RefusalCase kRefusals[] = {
    {"fat16_least_clusters", 0, 1, nullptr, MountFailure::None},
    {"fat12_one_cluster_short", 0, 1, [](u8*, u8* boot) { StoreLe16(boot + BPB_TOTAL_SECTORS_16,
                                                          LoadLe16(boot + BPB_TOTAL_SECTORS_16) - 1); },
     MountFailure::Fat12},
    {"fat12_by_count", 3000, 1, nullptr, MountFailure::Fat12},
    {"fat32_parameter_block", 8192, 1,
     [](u8*, u8* boot) {
         StoreLe16(boot + BPB_SECTORS_PER_FAT, 0);
         StoreLe32(boot + 0x24, 64);
     },
     MountFailure::Fat32},
    {"more_clusters_than_fat16", 8192, 1,
     [](u8*, u8* boot) {
         StoreLe16(boot + BPB_TOTAL_SECTORS_16, 0);
         StoreLe32(boot + BPB_TOTAL_SECTORS_32, 70000);
     },
     MountFailure::Fat32},
    {"empty_partition_entry", 8192, 1, [](u8* s0, u8*) { std::memset(s0 + MBR_PART1, 0, 16); },
     MountFailure::NoPartition},
    {"chs_start_beyond_255", 8192, 1, [](u8* s0, u8*) { s0[MBR_PART1_START_SECTOR] = 0x41; },
     MountFailure::ChsStartBeyond},
    {"sector_size", 8192, 1, [](u8*, u8* boot) { StoreLe16(boot + BPB_BYTES_PER_SECTOR, 48); },
     MountFailure::SectorSize},
    {"no_cluster_size", 8192, 1, [](u8*, u8* boot) { boot[BPB_SECTORS_PER_CLUSTER] = 0; },
     MountFailure::NoClusterSize},
    {"no_reserved_sectors", 8192, 1,
     [](u8*, u8* boot) { StoreLe16(boot + BPB_RESERVED_SECTORS, 0); },
     MountFailure::NoReservedSectors},
    {"no_root_directory", 8192, 1, [](u8*, u8* boot) { StoreLe16(boot + BPB_ROOT_ENTRIES, 0); },
     MountFailure::NoRootDirectory},
    {"hidden_sectors_differ_without_table", 8192, 1,
     [](u8* s0, u8* boot) {
         StoreLe16(s0 + MBR_SIGNATURE, 0);
         StoreLe32(boot + BPB_HIDDEN_SECTORS, 62);
     },
     MountFailure::HiddenSectorsDiffer},
};
// clang-format on

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class MountRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MountRefusalTest, NamesItsReason) {
    const RefusalCase& c = GetParam();
    VolumeShape shape;
    shape.bySectorsPerCluster = c.sectorsPerCluster;
    shape.wRootEntries = 512;
    // The least disk whose volume has FAT16_MIN_DATA_CLUSTERS clusters.
    shape.dwDiskSectors = c.diskSectors;
    // Grows the disk one sector at a time, because the FAT's size depends on the cluster count and
    // the limit has no simple formula.
    if (c.diskSectors == 0) {
        shape.dwDiskSectors = 4000;
        while (LayoutOf(shape).dwClusters < FAT16_MIN_DATA_CLUSTERS) ++shape.dwDiskSectors;
    }
    MountedDisk m(shape, OneFile(100));
    ASSERT_FALSE(m.disk.bytes.empty());
    if (c.diskSectors == 0) {
        // Confirms that the engine's own count from the boot sector agrees with the builder's
        // layout at the limit.
        ASSERT_EQ(DataClusterCount(m.BootBytes()), FAT16_MIN_DATA_CLUSTERS);
    }
    if (c.patch != nullptr)
        c.patch(m.disk.bytes.data(), m.BootBytes());
    // Starts with a reason that no case expects, so a mount that leaves it unset fails the test,
    // even on success.
    MountFailure failure = MountFailure::ReadFailed;
    EXPECT_EQ(MountVolume(&m.volume, m.sector0, m.boot, &failure),
              c.failure == MountFailure::None ? 0 : -1);
    EXPECT_EQ(failure, c.failure);
    if (c.failure != MountFailure::None) {
        // Nothing but sector 0 and the boot sector is read from a refused volume.
        for (const DiskTransfer& t : m.disk.transfers) EXPECT_LE(t.dwFirst, 63u);
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, MountRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts from None, so the reason must come from the failed read of sector 0. The plain test can
// share the suite name because the parameterised one is registered as Reasons/MountRefusalTest.
TEST(MountRefusalTest, AFailedReadIsNamed) {
    MountedDisk m(SmallShape(), OneFile(100));
    m.disk.dwFailSector = 0;
    MountFailure failure = MountFailure::None;
    EXPECT_EQ(MountVolume(&m.volume, m.sector0, m.boot, &failure), -1);
    EXPECT_EQ(failure, MountFailure::ReadFailed);
}

}  // namespace

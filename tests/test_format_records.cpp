// The on-disk records: each field at the byte offset and width of the published
// format, written here as literals, and nothing written outside the record's fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/image_header.h"
#include "format/mbr.h"

namespace {

// Checks that the parse and format functions of four on-disk records, partition entry, boot
// sector, directory entries and image header, agree with one literal field list. A test lays the
// list into a raw buffer, parses it and checks the members, then formats the parsed struct into a
// buffer of FILL bytes and compares the whole buffer. A stray write thus shows as a byte that is
// no longer 0xA5. Two further tests cover the geometry derived from a boot sector and the kind
// derived from a directory entry's bytes.
constexpr u8 FILL = 0xA5;

// One field of a record as it lies on the medium.
struct Field {
    u32 offset;
    u32 width;  // 1, 2 or 4 bytes, little-endian
    u32 value;
};

// Stores the low byte first: {0x1D6, 4, 0x11223344} becomes 44 33 22 11 at 0x1D6 to 0x1D9. The
// field must end inside the vector, since operator[] doesn't check, and a width over 4 would shift
// a 32-bit value too far.
void Put(std::vector<u8>* bytes, const Field& f) {
    for (u32 i = 0; i < f.width; ++i) (*bytes)[f.offset + i] = static_cast<u8>(f.value >> (8 * i));
}

// The fill goes in before the fields, so it remains only where no field lies; where two fields
// overlap, the later one wins.
std::vector<u8> BytesWith(size_t size, u8 fill, const std::vector<Field>& fields) {
    std::vector<u8> bytes(size, fill);
    for (const Field& f : fields) Put(&bytes, f);
    return bytes;
}

// The partition table's second entry, so that the entry size is pinned as well.
const std::vector<Field> kPartition2 = {
    {0x1CE, 1, 0x80},       {0x1CF, 1, 0x01},       {0x1D0, 1, 0x41}, {0x1D1, 1, 0x02},
    {0x1D2, 1, 0x0E},       {0x1D3, 1, 0x0F},       {0x1D4, 1, 0xFF}, {0x1D5, 1, 0xC8},
    {0x1D6, 4, 0x11223344}, {0x1DA, 4, 0x55667788},
};

TEST(FormatRecords, PartitionEntryLiesAtItsOffsets) {
    std::vector<u8> mbr = BytesWith(512, 0, kPartition2);
    // Set apart from kPartition2 because the signature belongs to the sector, not the entry: the
    // formatted buffer below must still hold FILL here.
    mbr[0x1FE] = 0x55;
    mbr[0x1FF] = 0xAA;
    PartitionEntry e{};
    // The index counts from 0, so entry 1 starts at 0x1BE + 16 = 0x1CE, the first offset in
    // kPartition2.
    ParsePartitionEntry(mbr.data(), 1, &e);
    EXPECT_EQ(e.bootFlag, 0x80);
    EXPECT_EQ(e.startHead, 0x01);
    // The packed byte is expected raw. 0x41 holds sector 1 in its low six bits and cylinder bits 8
    // and 9 above them, so with 0x02 in the next byte the cylinder would be 0x102.
    EXPECT_EQ(e.startSector, 0x41);
    EXPECT_EQ(e.startCylinder, 0x02);
    EXPECT_EQ(e.type, 0x0E);
    EXPECT_EQ(e.endHead, 0x0F);
    EXPECT_EQ(e.endSector, 0xFF);
    EXPECT_EQ(e.endCylinder, 0xC8);
    EXPECT_EQ(e.lba, 0x11223344u);
    EXPECT_EQ(e.length, 0x55667788u);
    EXPECT_EQ(MbrSignature(mbr.data()), 0xAA55);

    std::vector<u8> out(512, FILL);
    FormatPartitionEntry(e, 1, out.data());
    EXPECT_EQ(out, BytesWith(512, FILL, kPartition2));
}

const std::vector<Field> kBootSector = {
    {0x0B, 2, 0x0200},     {0x0D, 1, 0x04},    {0x0E, 2, 0x0003},     {0x10, 1, 0x02},
    {0x11, 2, 0x0200},     {0x13, 2, 0xF1E2},  {0x15, 1, 0xF8},       {0x16, 2, 0x00F5},
    {0x18, 2, 0x003F},     {0x1A, 2, 0x00FF},  {0x1C, 4, 0x0001003F}, {0x20, 4, 0x0A0B0C0D},
    {0x27, 4, 0x1234ABCD}, {0x1FE, 2, 0xAA55},
};

TEST(FormatRecords, BootSectorLiesAtItsOffsets) {
    const std::vector<u8> bytes = BytesWith(512, 0, kBootSector);
    BootSector b{};
    ParseBootSector(bytes.data(), &b);
    EXPECT_EQ(b.bytesPerSector, 0x0200);
    EXPECT_EQ(b.sectorsPerCluster, 0x04);
    EXPECT_EQ(b.reservedSectors, 0x0003);
    EXPECT_EQ(b.fatCount, 0x02);
    EXPECT_EQ(b.rootEntries, 0x0200);
    EXPECT_EQ(b.totalSectors16, 0xF1E2);
    EXPECT_EQ(b.media, 0xF8);
    EXPECT_EQ(b.sectorsPerFat, 0x00F5);
    EXPECT_EQ(b.sectorsPerTrack, 0x003F);
    EXPECT_EQ(b.heads, 0x00FF);
    // A value wider than 16 bits: reading only two bytes would give 0x003F and fail here.
    EXPECT_EQ(b.hiddenSectors, 0x0001003Fu);
    // Both sector totals are filled with different values, so a parser that picked one of them or
    // swapped them would fail.
    EXPECT_EQ(b.totalSectors32, 0x0A0B0C0Du);
    EXPECT_EQ(b.volumeId, 0x1234ABCDu);
    EXPECT_EQ(b.signature, 0xAA55);

    std::vector<u8> out(512, FILL);
    FormatBootSector(b, out.data());
    // Bytes 0 to 0x0A, 0x24 to 0x26 and 0x2B to 0x1FD are in no field, so formatting must leave
    // them as they were.
    EXPECT_EQ(out, BytesWith(512, FILL, kBootSector));
}

TEST(FormatRecords, GeometryOfTheLargestFieldsDoesNotWrap) {
    // 32-byte sectors, 0xFFFF reserved sectors, 255 FATs of 0xFFFF sectors, 0xFFFF
    // root entries and every hidden-sector bit set: sums far beyond 16 bits.
    const std::vector<u8> bytes = BytesWith(512, 0,
                                            {{0x0B, 2, 32},
                                             {0x0D, 1, 0xFF},
                                             {0x0E, 2, 0xFFFF},
                                             {0x10, 1, 0xFF},
                                             {0x11, 2, 0xFFFF},
                                             {0x16, 2, 0xFFFF},
                                             {0x1C, 4, 0xFFFFFFFF}});
    const VolumeGeometry g = DeriveGeometry(bytes.data());
    EXPECT_EQ(g.hiddenSectors, 0xFFFFFFFFu);
    EXPECT_EQ(g.firstFatSector, 0xFFFFu + 0xFFFFu);  // the hidden sectors' low 16 bits
    // 131070 + 255 * 65535 = 16842495; the product alone needs 24 bits.
    EXPECT_EQ(g.rootDirSector, 0xFFFFu + 0xFFFFu + 255u * 0xFFFFu);
    EXPECT_EQ(g.rootDirSectors, 0xFFFFu);  // one entry to a 32-byte sector
    // The 256th multiple is the root directory's 65535 sectors on top of the 255 FATs, which gives
    // 16908030.
    EXPECT_EQ(g.firstDataSector, 0xFFFFu + 0xFFFFu + 256u * 0xFFFFu);
}

TEST(FormatRecords, DirEntryLiesAtItsOffsets) {
    // The text is given as little-endian numbers: 0x44414552 lies on the medium as 52 45 41 44,
    // "READ", and 0x2020454D as "ME" and two spaces.
    const std::vector<Field> fields = {
        {0, 4, 0x44414552}, {4, 4, 0x2020454D}, {8, 2, 0x5854},      {10, 1, 0x54},
        {11, 1, 0x21},      {26, 2, 0xBEEF},    {28, 4, 0x01020304},
    };
    const std::vector<u8> bytes = BytesWith(32, 0, fields);
    DirEntry e{};
    ParseDirEntry(bytes.data(), &e);
    // The explicit lengths keep the padding spaces in the comparison and need no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.name), 8), "README  ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.ext), 3), "TXT");
    EXPECT_EQ(e.bAttr, 0x21);
    EXPECT_EQ(e.wFirstCluster, 0xBEEF);
    EXPECT_EQ(e.dwFileSize, 0x01020304u);

    // Times, dates and the reserved bytes (12 to 25) are carried along untouched.
    std::vector<u8> out(32, FILL);
    FormatDirEntry(e, out.data());
    EXPECT_EQ(out, BytesWith(32, FILL, fields));
}

TEST(FormatRecords, LongNameEntryLiesAtItsOffsets) {
    // Characters 'A' + k at 1, 14 and 28 (5, 6 and 2 of them), and the other fields.
    std::vector<Field> fields = {
        {0, 1, 0x41}, {11, 1, 0x0F}, {12, 1, 0x00}, {13, 1, 0x9C}, {26, 2, 0x0000}};
    // The characters come in three runs because bytes 11 to 13 and 26 to 27 hold other fields.
    // Each has its own value, so a run read from the wrong place shows: k = 5 must give 0x46 from
    // offset 14.
    const u32 at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (u32 k = 0; k < 13; ++k) fields.push_back({at[k], 2, 0x0041u + k});
    const std::vector<u8> bytes = BytesWith(32, 0, fields);
    LongNameEntry e{};
    ParseLongNameEntry(bytes.data(), &e);
    EXPECT_EQ(e.sequence, 0x41);
    for (u32 k = 0; k < 13; ++k) EXPECT_EQ(e.chars[k], 0x0041u + k) << k;
    EXPECT_EQ(e.attr, 0x0F);
    EXPECT_EQ(e.type, 0x00);
    EXPECT_EQ(e.checksum, 0x9C);
    EXPECT_EQ(e.firstCluster, 0x0000);

    // The record covers all 32 bytes.
    std::vector<u8> out(32, FILL);
    FormatLongNameEntry(e, out.data());
    EXPECT_EQ(out, bytes);
}

TEST(FormatRecords, ImageHeaderLiesAtItsOffsets) {
    std::vector<Field> fields = {
        {0, 2, 0x0200},      {14, 2, 0x0200}, {16, 2, 0x003F}, {18, 2, 0x0010}, {20, 4, 0x000003D0},
        {32, 4, 0x0001E880}, {40, 1, 0x02},   {170, 1, 0x04},  {510, 1, 0x03},  {511, 1, 0x7B},
    };
    std::vector<u8> bytes = BytesWith(512, 0, fields);
    const char signature[] = "!ZQ_LMT_STAR";
    // Text longer than a Field's four bytes is laid in by hand. The 12 characters fill bytes 2 to
    // 13, right up to the field at 14; the literal's terminating zero is left out.
    for (u32 i = 0; i < 12; ++i) bytes[2 + i] = static_cast<u8>(signature[i]);
    const char bios[] = "B52N7,B52H5";
    for (u32 i = 0; i < sizeof bios - 1; ++i) bytes[171 + i] = static_cast<u8>(bios[i]);

    ImageHeader h{};
    ParseImageHeader(bytes.data(), &h);
    EXPECT_EQ(h.headerSize, 0x0200);
    EXPECT_EQ(h.sectorSize, 0x0200);
    EXPECT_EQ(h.sectorsPerTrack, 0x003F);
    EXPECT_EQ(h.heads, 0x0010);
    EXPECT_EQ(h.cylinders, 0x000003D0u);
    EXPECT_EQ(h.sectorCount, 0x0001E880u);
    EXPECT_EQ(h.constantA, 0x02);
    EXPECT_EQ(h.constantB, 0x04);
    EXPECT_STREQ(h.targetBIOS, "B52N7,B52H5");
    EXPECT_EQ(h.imageKind, 0x03);
    EXPECT_EQ(h.checksum, 0x7B);

    // Exactly 512 bytes, every byte that no field holds cleared.
    std::vector<u8> out(513, FILL);
    // The 513th byte is a guard that catches a write past the record's end.
    FormatImageHeader(h, out.data());
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 512), bytes);
    EXPECT_EQ(out[512], FILL);
}

struct KindCase {
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    u8 first;
    u8 attr;
    DirEntryKind kind;
};

class ClassifyDirEntryTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ClassifyDirEntryTest, FirstByteDecidesBeforeTheAttribute) {
    const KindCase& c = GetParam();
    // All other bytes stay zero, so only bytes 0 and 11 tell the rows apart.
    u8 entry[32] = {};
    entry[0] = c.first;
    entry[11] = c.attr;
    EXPECT_EQ(ClassifyDirEntry(entry), c.kind);
}

// The rows pin the order of the decisions. First bytes 0x00, 0xE5 and 0x2E win over any attribute
// paired with them here, even 0x0F or 0x28. After that the attribute decides: 'A' is 0x41, so the
// long_name row differs from the 'A' rows by its attribute alone. 0x28 is passed over, yet its
// parts 0x08 and 0x20 each give a File, and 0x18 is a Directory despite the label bit. 0x05, which
// FAT stores for a name beginning with 0xE5, must not count as deleted.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassifyDirEntryTest,
    ::testing::Values(KindCase{"end", 0x00, 0x20, DirEntryKind::End},
                      KindCase{"end_with_0x28", 0x00, 0x28, DirEntryKind::End},
                      KindCase{"end_long_name", 0x00, 0x0F, DirEntryKind::End},
                      KindCase{"deleted", 0xE5, 0x20, DirEntryKind::Deleted},
                      KindCase{"deleted_long_name", 0xE5, 0x0F, DirEntryKind::Deleted},
                      KindCase{"dot", 0x2E, 0x10, DirEntryKind::Dot},
                      KindCase{"dot_with_0x28", 0x2E, 0x28, DirEntryKind::Dot},
                      KindCase{"long_name", 0x41, 0x0F, DirEntryKind::LongName},
                      KindCase{"passed_over", 'A', 0x28, DirEntryKind::PassedOver},
                      KindCase{"label_alone", 'A', 0x08, DirEntryKind::File},
                      KindCase{"directory", 'A', 0x10, DirEntryKind::Directory},
                      KindCase{"directory_with_label_bit", 'A', 0x18, DirEntryKind::Directory},
                      KindCase{"archive_file", 'A', 0x20, DirEntryKind::File},
                      KindCase{"first_byte_0x05", 0x05, 0x20, DirEntryKind::File}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

}  // namespace

// Volumes other tools made, each captured, restored onto a smaller and a larger disk
// and written back flat, then checked by fsck.fat and against the files put on it
// (tests/interop/volume_row.sh does one row). A row whose writer is missing is skipped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

struct InteropRow {
    const char* name;
    std::vector<const char*> tools;  // beyond sfdisk, mkfs.fat, fsck.fat and mtools
    bool krv;                        // the KRV capture takes it
    const char* make;                // builds $D holding $SRC (helpers of the script)
};

// clang-format off
const InteropRow kRows[] = {
    // A KRV image never carries clusters of 1 sector: the flat capture alone takes it.
    {"mkfs_clusters_1", {}, false, "disk 32 63; mkfat -s 1 -h 63; fill; load"},
    {"mkfs_clusters_2", {}, true, "disk 32 63; mkfat -s 2 -h 63; fill; load"},
    {"mkfs_clusters_4", {}, true, "disk 32 63; mkfat -s 4 -h 63; fill; load"},
    {"mkfs_clusters_8", {}, true, "disk 40 63; mkfat -s 8 -h 63; fill; load"},
    {"mkfs_clusters_16", {}, true, "disk 72 63; mkfat -s 16 -h 63; fill; load"},
    {"mkfs_clusters_32", {}, true, "disk 136 63; mkfat -s 32 -h 63; fill; load"},
    {"mkfs_clusters_64", {}, true, "disk 264 63; mkfat -s 64 -h 63; fill; load"},
    {"mkfs_one_fat", {}, true, "disk 32 63; mkfat -f 1 -h 63; fill; load"},
    {"mkfs_two_fats", {}, true, "disk 32 63; mkfat -f 2 -h 63; fill; load"},
    {"mkfs_root_112", {}, true, "disk 32 63; mkfat -r 112 -h 63; fill; load"},
    {"mkfs_root_1024", {}, true, "disk 32 63; mkfat -r 1024 -h 63; fill; load"},
    {"mkfs_reserved_1", {}, true, "disk 32 63; mkfat -R 1 -h 63; fill; load"},
    {"mkfs_reserved_8", {}, true, "disk 32 63; mkfat -R 8 -h 63; fill; load"},
    {"mkfs_reserved_32", {}, true, "disk 32 63; mkfat -R 32 -h 63; fill; load"},
    // Without -h the boot sector counts 0 hidden sectors; the table says 63.
    {"mkfs_offset_without_hidden", {}, true, "disk 32 63; mkfat; fill; load"},
    // Today's partitioners align the partition at sector 2048.
    {"mkfs_partition_at_2048", {}, true, "disk 128 2048; mkfat -s 4 -h 2048; fill; load"},
    {"mformat", {"mformat"}, true,
     "disk 32 63; MTOOLS_SKIP_CHECK=1 mformat -i \"$D@@32256\" -T $(part_sectors \"$D\") "
     "-h 255 -s 63 -H 63 -c 4 ::; fill; load"},
    // mpartition's table, formatted through the partition's offset.
    {"mpartition", {"mpartition", "mformat"}, true,
     "truncate -s 32M \"$D\"; printf 'drive z: file=\"%s\" partition=1\\n' \"$D\" >mtoolsrc; "
     "MTOOLSRC=$WORK/mtoolsrc MTOOLS_SKIP_CHECK=1 mpartition -I z: && "
     "MTOOLSRC=$WORK/mtoolsrc MTOOLS_SKIP_CHECK=1 mpartition -c -T 6 -t 4 -h 255 -s 63 z: && "
     "MTOOLS_SKIP_CHECK=1 mformat -i \"$D@@$(part_offset \"$D\")\" -T $(part_sectors \"$D\") "
     "-h 255 -s 63 -H 63 -c 4 ::; fill; load"},
    // Grown from 40 MiB to the whole partition.
    {"fatresize", {"fatresize"}, true,
     "truncate -s 64M \"$D\"; echo 'start=63, size=81920, type=6' | "
     "sfdisk -q --no-reread --no-tell-kernel \"$D\"; mkfat -s 4 -h 63; fill; load; "
     "echo ',+' | sfdisk -q --no-reread --no-tell-kernel -N 1 \"$D\"; "
     "fatresize -f -q -n 1 -s max \"$D\" >/dev/null 2>&1 || fatresize -f -n 1 -s 60M \"$D\""},
    {"fatsort", {"fatsort"}, true,
     "disk 32 63; mkfat -s 4 -h 63; fill; load; off=$(($(part_offset \"$D\") / 512)); "
     "dd if=\"$D\" of=part bs=512 skip=$off status=none && fatsort -q part >/dev/null && "
     "dd if=part of=\"$D\" bs=512 seek=$off conv=notrunc status=none"},
    // Delete every other file and write larger ones into the gaps: chains in pieces.
    {"mtools_fragmented", {}, true,
     "disk 32 63; mkfat -s 2 -h 63; fill; load; o=$(part_offset \"$D\"); i=1; "
     "while [ $i -le 24 ]; do MTOOLS_SKIP_CHECK=1 mdel -i \"$D@@$o\" ::/file$i.bin; "
     "rm \"$SRC/file$i.bin\"; i=$((i + 2)); done; "
     "head -c 300000 /dev/urandom >\"$SRC/after.bin\"; "
     "head -c 90000 /dev/urandom >\"$SRC/Sub Folder/later.bin\"; "
     "MTOOLS_SKIP_CHECK=1 mcopy -i \"$D@@$o\" \"$SRC/after.bin\" ::/ && "
     "MTOOLS_SKIP_CHECK=1 mcopy -i \"$D@@$o\" \"$SRC/Sub Folder/later.bin\" '::/Sub Folder/'"},
    // Names beyond ASCII: short names in the OEM code page (\x90COLE for ECOLE with an
    // acute E), some with a long name beside them. mtools writes cafe with an acute e
    // as CAF\x90 with the lower-case flags but reads its E back in upper case, so that
    // file is only compared as vodra shows and extracts it.
    {"code_page_names", {}, true,
     "disk 32 63; mkfat -s 4 -h 63; fill; printf 1 >\"$SRC/\xc3\x89""COLE.TXT\"; "
     "printf 2 >\"$SRC/\xc3\x9c""BER.BIN\"; printf 3 >\"$SRC/Caf\xc3\xa9 Cr\xc3\xa8me.txt\"; "
     "printf 4 >\"$SRC/Na\xc3\xafve Long Name.txt\"; load; printf 5 >\"caf\xc3\xa9.txt\"; "
     "MTOOLS_SKIP_CHECK=1 mcopy -i \"$D@@$(part_offset \"$D\")\" \"caf\xc3\xa9.txt\" ::/; "
     "EXCLUDE='caf*.txt'; SHOWN='\\caf\xc3\xa9.txt'"},
};
// clang-format on

void PrintTo(const InteropRow& row, std::ostream* os) {
    *os << row.name;
}

class InteropVolume : public ::testing::TestWithParam<InteropRow> {};

TEST_P(InteropVolume, ComesBackWholeThroughEveryJob) {
    const InteropRow& row = GetParam();
    std::vector<const char*> tools = {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mdel", "diff"};
    tools.insert(tools.end(), row.tools.begin(), row.tools.end());
    for (const char* tool : tools) {
        if (!HaveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    TempDir dir;
    ProcessOptions options;
    options.env["VODRA"] = VodraBinary();
    options.env["WORK"] = dir.path();
    options.env["ROW_MAKE"] = row.make;
    options.env["ROW_KRV"] = row.krv ? "1" : "0";
    options.timeoutSeconds = 300;
    const ProcessResult r =
        RunProcess({"sh", std::string(VODRA_SOURCE_DIR) + "/tests/interop/volume_row.sh"}, options);
    std::string logs;
    if (r.exitCode != 0) {
        logs =
            RunProcess({"sh", "-c", "tail -c 2000 \"$1/vodra.log\"; tail -c 2000 \"$1/debug.log\"",
                        "sh", dir.path()})
                .out;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out << logs;
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, InteropVolume, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// VODRA_CODEPAGE picks the code page -inspect and -extract read short names in; mtools
// stores cafe with an acute e as CAF\x90 with the lower-case flags. A code page vodra
// does not know ends the run before anything is read.
TEST(CodePageSetting, NamesTheCodePageOfShortNames) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"}) {
        if (!HaveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    TempDir dir;
    const std::string disk = dir.File("disk.img");
    const std::string image = dir.File("image.krv");
    ASSERT_EQ(
        RunShell("cd '" + dir.path() + "' && truncate -s 32M disk.img && " +
                 "echo 'start=63, type=6' | sfdisk -q --no-reread --no-tell-kernel disk.img && " +
                 "mkfs.fat -F 16 --offset=63 -h 63 disk.img 32736 >/dev/null && " +
                 "printf x >'caf\xc3\xa9.txt' && LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -i " +
                 "disk.img@@32256 'caf\xc3\xa9.txt' ::/"),
        0);
    ASSERT_EQ(RunVodra(dir, {"-imgcopy", "-nor", "-y", image}, {{1, disk}}).exitCode, 0);

    const struct {
        const char* value;  // nullptr: unset
        int exitCode;
        const char* shown;
    } cases[] = {
        {nullptr, 0, "\\caf\xc3\xa9.txt\n"},
        {"437", 0, "\\caf\xc3\xa9.txt\n"},
        {"850", 0, "\\caf\xc3\xa9.txt\n"},
        // 0x90 is a Cyrillic capital er in code page 866; the flags make it small.
        {"866", 0, "\\caf\xd1\x80.txt\n"},
        {"1252", 1,
         "***ERROR*** VODRA_CODEPAGE names the code page \"1252\", which is not one of 437, 737, "
         "775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869 and 874!"},
        {"cp850", 1, "names the code page \"cp850\""},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.unsetEnv = {"VODRA_CODEPAGE"};
        if (c.value != nullptr)
            options.env["VODRA_CODEPAGE"] = c.value;
        options.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
        const ProcessResult r = RunProcess({VodraBinary(), "-inspect", image}, options);
        const std::string label = c.value != nullptr ? c.value : "unset";
        EXPECT_EQ(r.exitCode, c.exitCode) << label;
        EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos)
            << label << ": " << r.out << r.err;
    }
}

}  // namespace

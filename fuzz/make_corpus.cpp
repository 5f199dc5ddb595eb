// Writes the seed corpus of the fuzz harnesses: FAT16 disks of a few thousand
// clusters, mostly empty (sector 0 and the partition's sectors up to the last that
// is not zero), built here and by mkfs.fat and mtools; KRV and flat images taken
// from them; IMAGE.INI texts, command lines, BIOS areas, flat images and HTTP reader
// scripts. Usage:
// fuzz_make_corpus <corpus directory>; each harness gets the subdirectory of its
// name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "compress/zstd_writer.h"
#include "format/image_header.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/fuzz_targets.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"
#include "support/zstd_bytes.h"

namespace {

struct Seed {
    std::string name;
    std::vector<u8> bytes;
};

std::vector<u8> Text(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

const char kImageIni[] =
    "[Image]\r\nModDate=03/14/2024 09:26\r\nKRVBIOS = B52H8 , B52H5\r\nVersion=5.0\r\n";

// Names that fill a folder past its first cluster, with a long name that begins in
// the last slots of the first cluster.
std::vector<FsNode> WideFolder(u32 slots) {
    std::vector<FsNode> nodes;
    for (u32 i = 0; i + 4 < slots; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03u.TXT", i);
        nodes.push_back(FileNode(name, i % 5 == 0 ? 20 + i : 0, static_cast<u8>(i)));
    }
    nodes.push_back(FileNode("A long name across the cluster end.txt", 700, 9));
    nodes.push_back(FileNode("LAST.BIN", 100, 10));
    return nodes;
}

// Volumes of a little over the fewest clusters FAT16 has, so that the seeds (their
// sectors up to the last that is not zero) stay small.
std::vector<Seed> DiskSeeds() {
    std::vector<Seed> seeds;
    auto add = [&seeds](const std::string& name, const VolumeShape& params, const FsNode& root) {
        // The mount takes a volume for FAT16 by its cluster count alone.
        const u32 clusters = LayoutOf(params).dwClusters;
        if (clusters < FAT16_MIN_DATA_CLUSTERS || clusters > FAT16_MAX_DATA_CLUSTERS) {
            std::fprintf(stderr, "seed %s has %u clusters: not FAT16\n", name.c_str(), clusters);
            std::exit(1);
        }
        std::vector<u8> disk = BuildFatDisk(params, root);
        if (disk.empty()) {
            std::fprintf(stderr, "seed %s does not fit its volume\n", name.c_str());
            std::exit(1);
        }
        std::vector<u8> input = InputFromDisk(disk);
        if (!FuzzInputMounts(input.data(), input.size(), CAPTURE_DISK_SECTORS)) {
            std::fprintf(stderr, "seed %s does not mount\n", name.c_str());
            std::exit(1);
        }
        seeds.push_back({name, std::move(input)});
    };

    VolumeShape basic;
    basic.dwDiskSectors = 8500;
    basic.dwPartitionStart = 33;
    basic.bySectorsPerCluster = 2;
    basic.wRootEntries = 32;
    add("basic", basic,
        DirNode("", {FileNode("IMAGE.INI", Text(kImageIni)), FileNode("README.TXT", 100, 1),
                     FileNode("Long File Name.txt", 1500, 2), FileNode("EMPTY.TXT", 0, 0),
                     DirNode("DOCS", {FileNode("A.TXT", 10, 3),
                                      DirNode("Nested Folder", {FileNode("deep.bin", 3000, 4)}),
                                      DirNode("EMPTYDIR", {})})}));

    VolumeShape profile = basic;
    profile.bySectorsPerCluster = 4;
    profile.dwDiskSectors = 16900;
    add("profile", profile,
        DirNode("", {FileNode("IMAGE.INI", Text(kImageIni)),
                     DirNode("Documents and Settings",
                             {DirNode("Default User", {FileNode("NTUSER.DAT", 600, 5)}),
                              FileNode("ALL.TXT", 30, 6)}),
                     DirNode("WINDOWS", {FileNode("CE.BIN", 5000, 7)}),
                     FileNode("Documents and Settings2", 12, 8)}));

    VolumeShape wide = basic;
    wide.bySectorsPerCluster = 1;
    wide.dwDiskSectors = 4300;
    add("wide", wide, DirNode("", {DirNode("WIDE", WideFolder(16)), FileNode("B.TXT", 513, 11)}));

    VolumeShape oneFat = basic;
    oneFat.byFatCount = 1;
    oneFat.bySectorsPerCluster = 8;
    oneFat.wRootEntries = 16;
    oneFat.dwDiskSectors = 33700;
    add("one_fat", oneFat,
        DirNode("", {FileNode("IMAGE.INI", Text("; no stamp\r\nKRVBIOS=B52N7\r\n")),
                     DirNode("A", {DirNode("B", {DirNode("C", {FileNode("D.TXT", 4100, 12)})})})}));

    VolumeShape big = basic;
    big.bySectorsPerCluster = 64;
    big.dwDiskSectors = 268000;
    big.wRootEntries = 16;
    add("big_cluster", big, DirNode("", {FileNode("ONE.BIN", 300, 13)}));

    VolumeShape start1 = basic;
    start1.dwPartitionStart = 1;
    start1.dwDiskSectors = 4300;
    start1.bySectorsPerCluster = 1;
    start1.wReservedSectors = 2;
    add("start1", start1,
        DirNode("", {FileNode("IMAGE.INI", Text("x=1\nmoddate=1/2/2024 3:04\nkrvbios=\n")),
                     FileNode("A.BIN", 1024, 14)}));
    return seeds;
}

// Volumes that mkfs.fat lays out and mcopy fills from a folder of the host, as a
// terminal's volume is made by other tools than ours: a volume label, long names
// with umlauts and blanks, the profile folder, empty files and folders. None when
// the tools are missing.
std::vector<Seed> PeerToolSeeds() {
    const std::string missing = MissingFatTool();
    if (!missing.empty()) {
        std::fprintf(stderr, "no seeds from peer tools: %s is missing\n", missing.c_str());
        return {};
    }
    struct Peer {
        const char* name;
        FatDiskShape shape;
        std::vector<std::pair<std::string, std::string>> files;  // path, contents
    };
    const std::string pattern(700, 'p');
    const std::vector<Peer> peers = {
        {"mtools_flash",
         {5, 2, 32},
         {{"IMAGE.INI", kImageIni},
          {"Long File Name.txt", pattern},
          {"Program Files/App/app.bin", std::string(3000, 'a')},
          {"Documents and Settings/Default User/ntuser.dat", std::string(600, 'n')},
          {"\xc3\x9c"
           "mlaut \xc3\xb1"
           "ame.txt",
           "x"},
          {"empty.txt", ""},
          {"Empty Folder/", ""}}},
        {"mtools_spc4",
         {10, 4, 63},
         {{"image.ini", "KRVBIOS=B52H5\r\n"},
          {"A/B/C/D/E/deep.txt", "deep"},
          {"WINDOWS/ce.bin", std::string(2100, 'w')}}},
    };
    std::vector<Seed> seeds;
    for (const Peer& peer : peers) {
        TempDir dir;
        const std::string tree = dir.File("tree");
        std::filesystem::create_directories(tree);
        for (const auto& [path, contents] : peer.files) {
            if (path.back() == '/') {
                std::filesystem::create_directories(tree + "/" + path);
            } else {
                WriteHostFile(tree + "/" + path, TextBytes(contents));
            }
        }
        const std::string disk = dir.File("disk.img");
        const std::string failed = MakeFatDisk(disk, peer.shape, tree);
        if (!failed.empty()) {
            std::fprintf(stderr, "seed %s: %s\n", peer.name, failed.c_str());
            std::exit(1);
        }
        std::vector<u8> input = InputFromDisk(ReadBytes(disk));
        if (!FuzzInputMounts(input.data(), input.size(), CAPTURE_DISK_SECTORS)) {
            std::fprintf(stderr, "seed %s does not mount\n", peer.name);
            std::exit(1);
        }
        seeds.push_back({peer.name, std::move(input)});
    }
    return seeds;
}

// Captures a seed disk (as the harness input holds it) into a KRV image with the
// capture itself.
std::vector<u8> Captured(const std::vector<u8>& input) {
    FuzzPlatform host;
    host.AddDisk(1, DiskFromInput(input.data(), input.size(), CAPTURE_DISK_SECTORS));
    const std::vector<u8>* image = nullptr;
    if (CaptureKrvImage(*MakeReporter(0), JobOn(L"seed.krv"), nullptr) != 0 ||
        (image = host.files.Find(L"seed.krv")) == nullptr) {
        std::fprintf(stderr, "capture failed: %s\n", ToUtf8(host.console).c_str());
        std::exit(1);
    }
    return *image;
}

std::vector<Seed> ImageSeeds(const std::vector<Seed>& disks) {
    std::vector<Seed> seeds;
    for (const Seed& disk : disks) {
        // The capture refuses the 1-sector clusters of "wide" and "start1".
        if (disk.name == "basic" || disk.name == "profile" || disk.name == "one_fat" ||
            disk.name.rfind("mtools_", 0) == 0)
            seeds.push_back({"captured_" + disk.name, Captured(disk.bytes)});
    }
    // The same image without its header: a bare image whose first sector is the MBR.
    const std::vector<u8>& first = seeds.front().bytes;
    seeds.push_back({"bare", std::vector<u8>(first.begin() + IMAGE_HEADER_SIZE, first.end())});

    KrvImageOptions options;
    options.sectorsPerCluster = 16;
    options.numFats = 1;
    options.rootEntries = 16;
    options.targetBIOS = "b52h8,B52N7";
    KrvNode root;
    root.isDirectory = true;
    root.children = {
        KrvFile("ONE.TXT", PatternBytes(100, 1)),
        KrvFolder("DIR", {KrvFile("TWO.TXT", PatternBytes(9000, 2), "Second file.txt")},
                  "A folder")};
    KrvImage built = BuildKrvImage(root, options);
    if (!built.ok)
        std::exit(1);
    seeds.push_back({"built_spc16", built.bytes});

    std::vector<u8> flat = MakeHeader(IMAGE_FLAT, 8, "B52H8,B52H5");
    std::vector<u8> body = PatternSectors(8, 1);
    flat.insert(flat.end(), body.begin(), body.end());
    seeds.push_back({"flat", flat});

    std::vector<u8> invalid = MakeHeader(IMAGE_KRV, 0, "");
    invalid[IH_CHECKSUM] ^= 1;
    seeds.push_back({"invalid_sum", invalid});
    return seeds;
}

std::vector<Seed> IniSeeds() {
    return {
        {"typical", Text(kImageIni)},
        {"mixed_case", Text("[x]\nKrvBios = B52H8 , B52H5\n")},
        {"stamp_first_line", Text("ModDate=01/01/2020 00:00\r\nKRVBIOS=B52N7\r\n")},
        {"lower_stamp", Text("a\nmoddate=12/31/1999 23:59\nModDate =01/01/2000 00:00\n")},
        {"short_stamp", Text("[Image]\r\nModDate=1/2/2024 3:04\r\nNext=1\r\n")},
        {"long_value",
         Text("KRVBIOS=B52H8,B52H5,B52N7,B52H6,B52X1,B52X2,B52X3,B52X4,B52X5,B52X6,B52X7,B52X8\n")},
        {"long_key",
         Text("KRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOSKRVBIOS=1\n"
              "KRVBIOS\t=\tB52H8\n")},
        {"cr_only", Text("A=1\rKRVBIOS=B52H5\rModDate=02/29/2024 12:00\r")},
        {"empty_value", Text("KRVBIOS=\r\nKRVBIOS=B52H8\r\n")},
        {"second_cluster", Text(std::string(600, ';') + "\r\nKRVBIOS=LATE\r\n")},
        {"no_key", Text("[Image]\r\nModDate=07/04/2024 18:30\r\nVersion=1\r\n")},
    };
}

std::vector<Seed> CommandLineSeeds() {
    return {
        {"restore", Text("-y -td:2 FLASH.IMG")},
        {"usage", Text("/? -imgcopy")},
        {"devdump", Text("-w devdump x")},
        {"prefixes",
         Text("-TargetDev:  +12 -pm:-7 -icmbr:\"C:\\boot code\\mbr.bin\" -icpbr:p.bin")},
        {"modes", Text("-flatcopy -noheader -nor -writeflat -imgcopy --flatcopy flatcopy")},
        {"host_path", Text("/tmp/images/a.img -d /norestart -/x/y")},
        {"quotes", Text("\"a b\"\"c\" -\"y\" \"\"")},
        {"long_token", Text(std::string(99, 'x') + " " + std::string(100, 'y'))},
        {"wide", std::vector<u8>({'-', 0x80, 0xDF, ' ', '-', 0x81, 0x30, 'd', ':', '3'})},
    };
}

// A BIOS area from its start: a 2.x entry point with its intermediate area, then a
// table of a type-1 structure without strings and the type-0 structure, whose
// version is its second string.
std::vector<Seed> SmbiosSeeds() {
    auto area = [](u8 entryLength, u8 versionString, const std::string& version) {
        std::vector<u8> bytes(0x80, 0);
        u8* ep = bytes.data();
        std::memcpy(ep, "_SM_", 4);
        ep[0x05] = entryLength;
        ep[0x06] = 2;
        ep[0x07] = 8;
        std::memcpy(ep + 0x10, "_DMI_", 5);
        StoreLe32(ep + 0x18, 0xF0020);
        StoreLe16(ep + 0x1C, 2);
        u32 at = 0x20;
        bytes[at] = 1;  // type 1, formatted area of 8 bytes, no strings
        bytes[at + 1] = 8;
        at += 8 + 2;
        bytes[at] = 0;
        bytes[at + 1] = 0x18;
        bytes[at + 5] = versionString;
        at += 0x18;
        for (const std::string& text : {std::string("Vendor"), version}) {
            if (at + text.size() + 2 > bytes.size())
                bytes.resize(at + text.size() + 2, 0);
            std::memcpy(bytes.data() + at, text.c_str(), text.size() + 1);
            at += static_cast<u32>(text.size()) + 1;
        }
        bytes.resize(at + 1, 0);
        auto fix = [&bytes](u32 from, u32 count, u32 index) {
            bytes[index] = 0;
            u8 sum = 0;
            for (u32 i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[from + i]);
            bytes[index] = static_cast<u8>(-sum);
        };
        if (entryLength > 0x10)
            fix(0x10, entryLength - 0x10, 0x15);
        if (entryLength > 0)
            fix(0, entryLength, 0x04);
        return bytes;
    };
    // The exported tables: "DMI:", the entry point's length and bytes, the table (a
    // system structure, the BIOS structure with its version as string 2, the end).
    auto exported = [](bool v3, u16 count) {
        std::vector<u8> table = {1, 8, 0, 1, 1, 2, 3, 4, 'M', 0, 0};
        const u8 bios[] = {0, 0x12, 0, 2, 1, 2, 0, 0xE0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        table.insert(table.end(), bios, bios + sizeof bios);
        for (const char* text : {"Vendor", "B52N7 2.0", "01/01/2024"})
            table.insert(table.end(), text, text + std::strlen(text) + 1);
        table.push_back(0);
        table.insert(table.end(), {127, 4, 3, 1, 0, 0});
        std::vector<u8> ep(v3 ? 0x18 : 0x1F, 0);
        auto sum = [&ep](u32 from, u32 to) {
            u8 total = 0;
            for (u32 i = from; i < to; ++i) total = static_cast<u8>(total + ep[i]);
            return static_cast<u8>(-total);
        };
        if (v3) {
            std::memcpy(ep.data(), "_SM3_", 5);
            ep[6] = 0x18;
            ep[7] = 3;
            StoreLe32(ep.data() + 0x0C, static_cast<u32>(table.size()));
            StoreLe32(ep.data() + 0x10, 0xBFF00000);
            ep[5] = sum(0, 0x18);
        } else {
            std::memcpy(ep.data(), "_SM_", 4);
            ep[5] = 0x1F;
            std::memcpy(ep.data() + 0x10, "_DMI_", 5);
            StoreLe16(ep.data() + 0x16, static_cast<u16>(table.size()));
            StoreLe32(ep.data() + 0x18, 0x7FFE1000);
            StoreLe16(ep.data() + 0x1C, count);
            ep[0x15] = sum(0x10, 0x1F);
            ep[4] = sum(0, 0x1F);
        }
        std::vector<u8> bytes = {'D', 'M', 'I', ':', static_cast<u8>(ep.size())};
        bytes.insert(bytes.end(), ep.begin(), ep.end());
        bytes.insert(bytes.end(), table.begin(), table.end());
        return bytes;
    };
    // The harness takes the debug lines and the small capacity from the input's size:
    // copies padded to each of the four.
    auto padded = [](std::vector<u8> bytes, size_t rest) {
        while (bytes.size() % 4 != rest) bytes.push_back(0);
        return bytes;
    };
    std::vector<u8> badSum = exported(true, 0);
    badSum[5 + 8] ^= 1;
    return {
        {"entry_31_debug", padded(area(0x1F, 2, "B52H8 1.02"), 2)},
        {"entry_31_debug_small", padded(area(0x1F, 2, "B52H8 1.02"), 3)},
        {"dmi_v3", padded(exported(true, 0), 0)},
        {"dmi_v3_debug", padded(exported(true, 0), 2)},
        {"dmi_v3_small", padded(exported(true, 0), 1)},
        {"dmi_v2", exported(false, 3)},
        {"dmi_v2_debug", padded(exported(false, 3), 2)},
        {"dmi_v2_count_short", exported(false, 1)},
        {"dmi_v3_bad_sum", badSum},
        {"entry_31", area(0x1F, 2, "B52H8 1.02")},
        {"entry_16", area(0x10, 2, "B52N7")},
        {"no_version", area(0x1F, 0, "x")},
        {"past_set", area(0x1F, 5, "B52H5")},
    };
}

std::vector<Seed> FlatWriteSeeds() {
    std::vector<u8> flat = MakeHeader(IMAGE_FLAT, 8, "B52H8,B52H5");
    std::vector<u8> body = PatternSectors(8, 1);
    flat.insert(flat.end(), body.begin(), body.end());
    std::vector<u8> cut = flat;
    cut.resize(cut.size() - 2 * 512);
    std::vector<u8> bad = flat;
    bad[IH_CHECKSUM] ^= 1;
    return {
        {"flat", flat},
        {"no_header", PatternSectors(3, 2)},
        {"cut_short", cut},
        {"bad_sum", bad},
        {"header_only", MakeHeader(IMAGE_FLAT, 0, "")},
    };
}

// Inputs of the HTTP reader's harness (support/fuzz_http.cpp): the served file's
// length, the window less one, attempts less one with the number of reads and the
// probe, then five bytes for each read, then the answers, three bytes each (kind and
// two values; header lines of the script's own follow their length).
struct HttpRead {
    u8 how;  // seek (0 from the start, 1 from here, 2 from the end, 0x30 none), 4 back, 8 sectors
    u16 offset;
    u16 length;
};

std::vector<u8> HttpInput(u16 fileBytes, u16 window, int attempts, bool probe,
                          const std::vector<HttpRead>& reads, const std::vector<u8>& answers) {
    std::vector<u8> bytes(5);
    StoreLe16(bytes.data(), fileBytes);
    StoreLe16(bytes.data() + 2, static_cast<u16>(window - 1));
    bytes[4] = static_cast<u8>((attempts - 1) | reads.size() << 3 | (probe ? 0x80 : 0));
    for (const HttpRead& r : reads) {
        bytes.push_back(r.how);
        bytes.push_back(static_cast<u8>(r.offset));
        bytes.push_back(static_cast<u8>(r.offset >> 8));
        bytes.push_back(static_cast<u8>(r.length));
        bytes.push_back(static_cast<u8>(r.length >> 8));
    }
    bytes.insert(bytes.end(), answers.begin(), answers.end());
    return bytes;
}

std::vector<Seed> HttpSeeds() {
    const std::vector<HttpRead> reads = {{0, 0, 3000}, {0, 1000, 700}, {8, 512, 3}, {6, 100, 200}};
    const std::vector<HttpRead> one = {{0, 1000, 100}};
    const std::string raw = "Content-Range: bytes 1000-1099/3000\r\netag: \"v1\"\r\n";
    std::vector<u8> rawAnswer = {0, 0, 0, 9, static_cast<u8>(raw.size()), 0};
    rawAnswer.insert(rawAnswer.end(), raw.begin(), raw.end());
    return {
        {"plain_reads", HttpInput(3000, 512, 6, false, reads, {})},
        {"one_window", HttpInput(3000, 4096, 6, false, reads, {})},
        {"empty_file", HttpInput(0, 512, 6, false, {{0, 0, 10}}, {})},
        {"cut_and_resume",
         HttpInput(5000, 2048, 6, false, {{0, 0, 5000}}, {2, 100, 1, 1, 50, 0, 4, 13, 0, 3, 7, 1})},
        {"retries", HttpInput(3000, 512, 6, false, one, {0, 0, 0, 5, 1, 0, 5, 1, 0, 4, 10, 0})},
        {"retries_run_out", HttpInput(3000, 512, 2, false, one, {0, 0, 0, 5, 1, 0, 4, 13, 0})},
        {"wrong_start", HttpInput(3000, 512, 6, false, one, {0, 0, 0, 6, 3, 0})},
        {"other_total", HttpInput(3000, 512, 6, false, one, {0, 0, 0, 7, 0, 0})},
        {"other_validator", HttpInput(3000, 512, 6, false, one, {0, 0, 0, 8, 0, 0})},
        {"whole_file", HttpInput(3000, 512, 6, false, one, {0, 0, 0, 4, 0, 0})},
        {"not_found", HttpInput(3000, 512, 6, false, {}, {4, 7, 0})},
        {"raw_range", HttpInput(3000, 512, 6, false, one, rawAnswer)},
        {"probe", HttpInput(3000, 512, 3, true, one, {})},
        {"probe_whole_file", HttpInput(3000, 512, 3, true, one, {4, 0, 0})},
    };
}

// Seeds of the zstd reader: the six bytes that pick the way (support/fuzz_zstd.cpp),
// then content to write or a stored stream.
Seed ZstdSeed(const std::string& name, std::vector<u8> header, const std::vector<u8>& rest) {
    header.insert(header.end(), rest.begin(), rest.end());
    return {name, header};
}

std::vector<Seed> ZstdSeeds() {
    std::vector<u8> content;
    for (int i = 0; i < 6000; ++i)
        content.push_back(static_cast<u8>(i % 251 < 200 ? "FAT16 KRV "[i % 10] : i * 7));
    // Stored streams: a frame with a checksum, two frames, and one whose header asks
    // for a 2 GiB window.
    KeptZstdOutput one;
    for (int part = 0; part < 2; ++part) {
        ZstdWriter writer(one);
        writer.Start(3, part == 0 ? content.size() : ZstdWriter::UNKNOWN_LENGTH);
        writer.Add(content.data(), content.size() / (part + 1));
        writer.End();
    }
    const std::vector<u8> bomb = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 21 << 3, 0x29,
                                  0,    0,    'h',  'e',  'l',  'l',     'o'};
    const std::vector<u8> zeros(4096, 0);
    return {
        ZstdSeed("stored_frames", {0, 0, 0, 0, 0, 3}, one.stored),
        ZstdSeed("stored_window_bomb", {0, 0, 0, 0, 0, 2}, bomb),
        ZstdSeed("written_whole", {1, 0x82, 0, 10, 0, 3}, content),
        ZstdSeed("written_zeros", {1, 0x80, 0, 0, 0, 4}, zeros),
        ZstdSeed("written_cut", {1, 2, 1, 40, 9, 2}, content),
        ZstdSeed("written_flipped", {1, 5, 2, 3, 77, 1}, content),
    };
}

// Seeds of the minisign harness (support/fuzz_minisign.cpp): its own key and
// signature in each of the ways.
std::vector<Seed> MinisignSeeds() {
    std::vector<Seed> seeds;
    for (const auto& [name, text] : FuzzMinisignSeeds())
        seeds.push_back({name, std::vector<u8>(text.begin(), text.end())});
    return seeds;
}

void WriteSeeds(const std::filesystem::path& dir, const std::vector<Seed>& seeds) {
    std::filesystem::create_directories(dir);
    for (const Seed& seed : seeds) {
        const std::string path = (dir / seed.name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr ||
            std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) != seed.bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::fclose(f);
        std::printf("%-60s %8zu bytes\n", path.c_str(), seed.bytes.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    std::vector<Seed> disks = DiskSeeds();
    for (Seed& seed : PeerToolSeeds()) disks.push_back(std::move(seed));
    WriteSeeds(corpus / "mount_walk", disks);
    WriteSeeds(corpus / "krv_capture", disks);
    const std::vector<Seed> images = ImageSeeds(disks);
    WriteSeeds(corpus / "probe_restore", images);
    WriteSeeds(corpus / "image_review", images);
    WriteSeeds(corpus / "krv_stream_restore", images);
    WriteSeeds(corpus / "ini_readers", IniSeeds());
    WriteSeeds(corpus / "command_line", CommandLineSeeds());
    WriteSeeds(corpus / "smbios", SmbiosSeeds());
    WriteSeeds(corpus / "flat_write", FlatWriteSeeds());
    WriteSeeds(corpus / "http_reader", HttpSeeds());
    WriteSeeds(corpus / "zstd_reader", ZstdSeeds());
    WriteSeeds(corpus / "minisign", MinisignSeeds());
    return 0;
}

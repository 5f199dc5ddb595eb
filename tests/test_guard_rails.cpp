// The binary's guard rails, end to end: each row runs vodra on a FAT16 disk file
// and checks the disk's bytes before and after, the exit code, the console text and
// what stands at the output name afterwards.
//
// A row is a command line with place-holders ({disk}, {image}, {krv}, {out}, {pm}), an
// optional prepare step that sets the scene (it may replace the disk file, make the
// output name a link or a special file, open a descriptor to hand down, or hold the
// disk as another job would), and what must hold afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "format/image_header.h"
#include "support/fat_disk.h"
#include "support/images.h"
#include "support/process.h"

namespace {

constexpr u32 kFlatSectors = 20;

// What a row sets up beside the disk, and what the run is handed.
struct Scene {
    TempDir dir;
    std::string disk;   // DSK1:
    std::string image;  // a flat image of kFlatSectors sectors
    std::string krv;    // a KRV image of the disk as it was made
    std::string out;    // the output name a capture is given
    int pm = -1;        // a descriptor handed down for -pm:, -1 for none
    int heldBy = -1;    // another job's hold on the disk (a flock of its own)
    bool needsRoot = false;
    std::vector<std::string> runAs;  // a command that runs vodra as another user
    ProcessOptions options;
};

enum class DiskAfter {
    Unchanged,  // the same sha256 as before the run
    FlatBody,   // the flat image's body from sector 0, the rest as before
    Restored,   // as the KRV image restores it with standard output open
};

enum class OutputAfter {
    NotChecked,
    Nothing,  // neither the output name nor its partial exists
    Image,    // a regular file that begins with an image header
    AsItWas,  // the same kind of file (a link stays a link) with the same bytes
};

struct GuardCase {
    const char* name;
    std::vector<std::string> args;
    void (*prepare)(Scene& scene);  // nullptr: the scene as it stands
    bool closeStdout;
    int exitCode;
    const char* outContains;  // nullptr: the console is not checked (standard output closed)
    DiskAfter disk;
    OutputAfter output;
    const char* debugContains = nullptr;  // a line of the debug output, when given
};

void HoldDisk(Scene& s, int how) {
    s.heldBy = open(s.disk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(s.heldBy, 0);
    ASSERT_EQ(flock(s.heldBy, how | LOCK_NB), 0);
}

void HandDown(Scene& s, int fd) {
    ASSERT_GE(fd, 0);
    s.pm = fd;
    s.options.keepFds.push_back(fd);
}

// The kind of file at a name, not following a link, with its bytes when it has any.
std::string Describe(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        readlink(path.c_str(), target, sizeof target - 1);
        return std::string("link to ") + target;
    }
    if (S_ISREG(st.st_mode))
        return "file " + Sha256(path) + " links " + std::to_string(st.st_nlink);
    if (S_ISDIR(st.st_mode))
        return "folder";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// Two restored disks are the same but for the volume serial number, which comes
// from the clock.
bool SameButSerial(std::vector<u8> a, std::vector<u8> b) {
    constexpr size_t kSerial = 0x27, kSerialBytes = 4;
    if (a.size() != b.size() || a.size() < 512)
        return false;
    const size_t at = static_cast<size_t>(LoadLe32(&a[0x1C6])) * 512 + kSerial;
    if (at + kSerialBytes <= a.size() && at + kSerialBytes <= b.size()) {
        std::fill_n(a.begin() + at, kSerialBytes, 0);
        std::fill_n(b.begin() + at, kSerialBytes, 0);
    }
    return a == b;
}

// Replaces the disk by the one that commands make at "$D" (sfdisk, mkfs.fat).
void RemakeDisk(Scene& s, const char* commands) {
    ASSERT_EQ(RunShell("D='" + s.disk + "'; rm -f \"$D\" && " + commands), 0) << commands;
}

constexpr char kFat16DiskAt63[] =
    "truncate -s 32M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
    "sfdisk -q --no-reread --no-tell-kernel \"$D\"";
constexpr char kFat12Disk[] =
    "truncate -s 32M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
    "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
    "mkfs.fat -F 12 --offset=63 -h 63 \"$D\" 16000 >/dev/null 2>&1";
// The FAT16 partition in entry 2; entry 1 is another partition far out on the disk.
constexpr char kEntry2Disk[] =
    "truncate -s 32M \"$D\" && printf '1: start=40960, size=20480, type=83\\n"
    "2: start=2048, size=38912, type=e\\n' | sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
    "mkfs.fat -F 16 --offset=2048 -h 2048 \"$D\" 19456 >/dev/null 2>&1";

// A FAT16 volume holding five nested folders of 60-character names: 305 characters.
const std::string kDeepPathDisk = [] {
    std::string commands = std::string(kFat16DiskAt63) +
                           " && mkfs.fat -F 16 --offset=63 -h 63 \"$D\" 32000 >/dev/null 2>&1 &&"
                           " MTOOLS_SKIP_CHECK=1 mmd -i \"$D@@32256\"";
    std::string path = "::";
    for (int level = 0; level < 5; ++level) {
        path += "/" + std::string(60, static_cast<char>('a' + level));
        commands += " " + path;
    }
    return commands;
}();

// The KRV image copied into the scene's folder, with its checksum file, so that a
// row may put things beside it.
void OwnKrv(Scene& s) {
    const std::string own = s.dir.File("own.krv");
    WriteBytes(own, ReadBytes(s.krv));
    WriteBytes(own + ".sha256", ReadBytes(s.krv + ".sha256"));
    s.krv = own;
}

std::string Substitute(std::string arg, const Scene& s) {
    const std::pair<const char*, std::string> names[] = {{"{disk}", s.disk},
                                                         {"{image}", s.image},
                                                         {"{krv}", s.krv},
                                                         {"{out}", s.out},
                                                         {"{pm}", std::to_string(s.pm)}};
    for (const auto& [name, value] : names) {
        for (size_t at = arg.find(name); at != std::string::npos; at = arg.find(name))
            arg.replace(at, strlen(name), value);
    }
    return arg;
}

class GuardRailsTest : public ::testing::TestWithParam<GuardCase> {
  protected:
    static void SetUpTestSuite() {
        pristine_ = new TempDir();
        if (!MissingFatTool().empty())
            return;
        const std::string tree = pristine_->File("tree");
        WriteHostFile(tree + "/IMAGE.INI", TextBytes("[Image]\r\nKRVBIOS=B52H8\r\n"));
        WriteHostFile(tree + "/Windows/app.exe", std::vector<u8>(30000, 0x42));
        error_ = MakeFatDisk(pristine_->File("disk.img"), {16, 2, 32}, tree);
        if (!error_.empty())
            return;
        // The KRV image of the disk, and what restoring it makes of the disk, by
        // runs that have their standard streams.
        const std::string scratch = pristine_->File("scratch.img");
        WriteBytes(scratch, ReadBytes(pristine_->File("disk.img")));
        ProcessOptions o = BaseOptions(*pristine_, scratch);
        ProcessResult r = RunProcess({VodraBinary(), "-imgcopy", "-nor", KrvImage()}, o);
        ProcessResult restore = RunProcess({VodraBinary(), "-y", "-nor", KrvImage()}, o);
        if (r.exitCode != 0 || restore.exitCode != 0) {
            error_ = "making the KRV image: " + r.out + restore.out;
            return;
        }
        restored_ = new std::vector<u8>(ReadBytes(scratch));
    }
    static std::string KrvImage() { return pristine_->File("disk.krv"); }
    // What every run is given: DSK1: is disk, no pauses, an empty BIOS area, no
    // reset, no other disks.
    static ProcessOptions BaseOptions(const TempDir& dir, const std::string& disk) {
        ProcessOptions o;
        o.env["VODRA_DSK1"] = disk;
        o.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
        o.env["VODRA_NO_PAUSE"] = "1";
        const std::string bios = dir.File("bios.bin");
        WriteBytes(bios, std::vector<u8>(0x10000, 0));
        o.env["VODRA_BIOS_AREA"] = bios;
        o.unsetEnv = {"VODRA_RESET", "VODRA_DSK2", "VODRA_DSK3", "VODRA_DSK4", "VODRA_DSK5",
                      "VODRA_DSK6",  "VODRA_DSK7", "VODRA_DSK8", "VODRA_DSK9"};
        return o;
    }
    static void TearDownTestSuite() {
        delete pristine_;
        pristine_ = nullptr;
        delete restored_;
        restored_ = nullptr;
    }
    static TempDir* pristine_;
    static std::string error_;
    static std::vector<u8>* restored_;
};

TempDir* GuardRailsTest::pristine_ = nullptr;
std::string GuardRailsTest::error_;
std::vector<u8>* GuardRailsTest::restored_ = nullptr;

TEST_P(GuardRailsTest, LeavesDiskAndOutputAsTheRowSays) {
    if (const std::string missing = MissingFatTool(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    ASSERT_EQ(error_, "");
    const GuardCase& c = GetParam();
    Scene s;
    s.disk = s.dir.File("dsk1.img");
    WriteBytes(s.disk, ReadBytes(pristine_->File("disk.img")));
    s.image = s.dir.File("flat.img");
    std::vector<u8> flat = MakeHeader(IMAGE_FLAT, kFlatSectors, "");
    const std::vector<u8> body = PatternSectors(kFlatSectors, 7);
    flat.insert(flat.end(), body.begin(), body.end());
    WriteBytes(s.image, flat);
    s.out = s.dir.File("out.krv");
    s.krv = KrvImage();
    s.options = BaseOptions(s.dir, s.disk);
    if (c.prepare != nullptr)
        c.prepare(s);
    if (HasFatalFailure())
        return;
    if (s.needsRoot && geteuid() != 0)
        GTEST_SKIP() << "needs root (device nodes)";
    if (!s.runAs.empty() && !HaveTool(s.runAs.front()))
        GTEST_SKIP() << "needs " << s.runAs.front() << " to run as an ordinary user";
    if (c.closeStdout)
        s.options.closeFds.push_back(1);

    const std::vector<u8> diskBefore = ReadBytes(s.disk);
    const std::string shaBefore = Sha256(s.disk);
    const std::string outputBefore = Describe(s.out);
    std::vector<std::string> argv = s.runAs;
    argv.push_back(VodraBinary());
    for (const std::string& a : c.args) argv.push_back(Substitute(a, s));
    const ProcessResult r = RunProcess(argv, s.options);
    if (s.pm >= 0)
        close(s.pm);
    if (s.heldBy >= 0)
        close(s.heldBy);

    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.outContains != nullptr) {
        EXPECT_NE(r.out.find(c.outContains), std::string::npos) << r.out;
    }
    if (c.debugContains != nullptr) {
        const std::vector<u8> log = ReadBytes(s.dir.File("debug.log"));
        const std::string debug(log.begin(), log.end());
        EXPECT_NE(debug.find(c.debugContains), std::string::npos) << debug;
    }
    if (c.disk == DiskAfter::Unchanged) {
        EXPECT_EQ(Sha256(s.disk), shaBefore);
    } else if (c.disk == DiskAfter::Restored) {
        ASSERT_NE(restored_, nullptr);
        EXPECT_TRUE(SameButSerial(ReadBytes(s.disk), *restored_));
    } else {
        std::vector<u8> expected = diskBefore;
        std::copy(body.begin(), body.end(), expected.begin());
        EXPECT_TRUE(ReadBytes(s.disk) == expected) << "the disk is not the image's body";
    }
    switch (c.output) {
        case OutputAfter::NotChecked:
            break;
        case OutputAfter::Nothing:
            EXPECT_EQ(Describe(s.out), "absent");
            EXPECT_EQ(Describe(s.out + ".partial"), "absent");
            break;
        case OutputAfter::Image: {
            const std::vector<u8> bytes = ReadBytes(s.out);
            ASSERT_GE(bytes.size(), IMAGE_HEADER_SIZE);
            EXPECT_EQ(ClassifyImageHeader(bytes.data()), HeaderClass::Valid);
            break;
        }
        case OutputAfter::AsItWas:
            EXPECT_EQ(Describe(s.out), outputBefore);
            break;
    }
}

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const GuardCase kCases[] = {
    // Console text with standard output closed goes nowhere, not onto the disk.
    {"krv_capture_with_stdout_closed", {"-imgcopy", "-nor", "{out}"}, nullptr, true, 0, nullptr,
     DiskAfter::Unchanged, OutputAfter::Image},
    {"flat_capture_with_stdout_closed", {"-flatcopy", "-nor", "{out}"}, nullptr, true, 0, nullptr,
     DiskAfter::Unchanged, OutputAfter::Image},
    {"krv_restore_with_stdout_closed", {"-y", "-nor", "{krv}"}, nullptr, true, 0, nullptr,
     DiskAfter::Restored, OutputAfter::NotChecked},
    {"flat_write_with_stdout_closed", {"-writeflat", "-y", "-nor", "{image}"}, nullptr, true, 0,
     nullptr, DiskAfter::FlatBody, OutputAfter::NotChecked},

    // A calling program's descriptor must be open and must not be a disk or a file
    // of the run.
    {"pm_descriptor_not_open",
     {"-imgcopy", "-nor", "-pm:3", "{out}"},
     [](Scene& s) { s.options.closeFds.push_back(3); },
     false, 1, "***ERROR*** -pm:3 is not an open descriptor!\n", DiskAfter::Unchanged,
     OutputAfter::Nothing},
    {"pm_descriptor_on_the_disk",
     {"-writeflat", "-y", "-nor", "-pm:{pm}", "{image}"},
     [](Scene& s) { HandDown(s, open(s.disk.c_str(), O_RDWR | O_CLOEXEC)); },
     false, 1, "is a disk, not a calling program's channel!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    {"pm_descriptor_on_a_folder",
     {"-imgcopy", "-nor", "-pm:{pm}", "{out}"},
     [](Scene& s) { HandDown(s, open(s.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
     false, 1, "is a folder, not a calling program's channel!\n", DiskAfter::Unchanged,
     OutputAfter::Nothing},
    {"pm_descriptor_on_the_output",
     {"-flatcopy", "-nor", "-pm:{pm}", "{out}"},
     [](Scene& s) {
         WriteBytes(s.out, {1, 2, 3});
         HandDown(s, open(s.out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
     },
     false, 1, "is a file this run opens itself!\n", DiskAfter::Unchanged, OutputAfter::AsItWas},

    // The image's checksum file and its signature are read by the run: progress lines
    // written into them would refuse the image ever after.
    {"pm_descriptor_on_the_checksum_file",
     {"-y", "-nor", "-pm:{pm}", "{krv}"},
     [](Scene& s) {
         OwnKrv(s);
         HandDown(s, open((s.krv + ".sha256").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
     },
     false, 1, "is a file this run opens itself!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    {"pm_descriptor_on_the_signature_file",
     {"-y", "-nor", "-pm:{pm}", "{krv}"},
     [](Scene& s) {
         OwnKrv(s);
         HandDown(s, open((s.krv + ".sha256.minisig").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
     },
     false, 1, "is a file this run opens itself!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    // A checksum name that is there but cannot be read is no missing checksum file.
    {"restore_beside_a_dangling_checksum_link",
     {"-y", "-nor", "{krv}"},
     [](Scene& s) {
         OwnKrv(s);
         ASSERT_EQ(unlink((s.krv + ".sha256").c_str()), 0);
         ASSERT_EQ(symlink(s.dir.File("gone").c_str(), (s.krv + ".sha256").c_str()), 0);
     },
     false, 255, "***ERROR*** The image does not match its checksum file!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked, ".sha256\" cannot be read; the image is not restored without its check"},

    // What is no image is refused before the first write: a device's endless bytes,
    // the disk itself under any name, a header with no sectors behind it.
    {"flat_write_of_a_character_device", {"-writeflat", "-y", "-nor", "/dev/zero"}, nullptr, false,
     4, "***ERROR*** /dev/zero is a device, not an image file!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    {"flat_write_of_the_disk_itself", {"-writeflat", "-y", "-nor", "{disk}"}, nullptr, false, 4,
     "dsk1.img is DSK1: itself, not an image to write onto it!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    {"restore_of_a_link_to_the_disk",
     {"-y", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(symlink(s.disk.c_str(), s.out.c_str()), 0); },
     false, 255, "out.krv is DSK1: itself, not an image to write onto it!\n", DiskAfter::Unchanged,
     OutputAfter::AsItWas},
    {"flat_write_of_a_header_without_sectors",
     {"-writeflat", "-y", "-nor", "{image}"},
     [](Scene& s) { WriteBytes(s.image, MakeHeader(IMAGE_FLAT, 0, "")); },
     false, 4, "***ERROR*** The image holds no sectors to write!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},

    // A flat image of a plain FAT16 disk with its header's kind changed to KRV: its
    // folders have no sizes and its runs are the disk's, so it is no KRV tree. It
    // would restore into a volume with free clusters inside its files.
    {"restore_of_a_flat_image_labelled_krv",
     {"-y", "-nor", "-debug", "{out}"},
     [](Scene& s) {
         const std::vector<u8> volume = ReadBytes(s.disk);
         std::vector<u8> image = MakeHeader(IMAGE_KRV, static_cast<u32>(volume.size() / 512), "");
         image.insert(image.end(), volume.begin(), volume.end());
         WriteBytes(s.out, image);
         ASSERT_EQ(truncate(s.disk.c_str(), static_cast<off_t>(volume.size() * 2)), 0);
     },
     false, 255, "***ERROR*** error while updating FATs and directories....\n",
     DiskAfter::Unchanged, OutputAfter::NotChecked, "has no size, which every folder of a KRV image has"},

    // An output name that is the disk, a link to it, or a special file is refused.
    {"krv_output_is_the_disk", {"-imgcopy", "-nor", "{disk}"}, nullptr, false, 255,
     "***ERROR*** Couldn't open target KRV file...\r\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked, "dsk1.img\" is a disk of this system; no image is written there\n"},
    {"flat_output_is_the_disk", {"-flatcopy", "-nor", "{disk}"}, nullptr, false, 3,
     "***ERROR*** Failed to open image file (", DiskAfter::Unchanged, OutputAfter::NotChecked},
    {"krv_output_is_a_symlink_to_the_disk",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(symlink(s.disk.c_str(), s.out.c_str()), 0); },
     false, 255, "***ERROR*** Couldn't open target KRV file...\r\n", DiskAfter::Unchanged,
     OutputAfter::AsItWas},
    {"flat_output_is_a_hard_link_of_the_disk",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(link(s.disk.c_str(), s.out.c_str()), 0); },
     false, 3, "for write!\n", DiskAfter::Unchanged, OutputAfter::AsItWas},
    {"krv_partial_name_is_the_disk",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(link(s.disk.c_str(), (s.out + ".partial").c_str()), 0); },
     false, 255, "***ERROR*** Couldn't open target KRV file...\r\n", DiskAfter::Unchanged,
     OutputAfter::AsItWas},
    {"flat_output_is_a_fifo",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(mkfifo(s.out.c_str(), 0600), 0); },
     false, 3, "for write!\n", DiskAfter::Unchanged, OutputAfter::AsItWas, "is a FIFO"},
    {"krv_output_is_a_socket",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un address {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(s.out.size(), sizeof address.sun_path);
         strcpy(address.sun_path, s.out.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
     },
     false, 255, "***ERROR*** Couldn't open target KRV file...\r\n", DiskAfter::Unchanged,
     OutputAfter::AsItWas},
    {"flat_output_is_a_folder",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { ASSERT_EQ(mkdir(s.out.c_str(), 0700), 0); },
     false, 3, "for write!\n", DiskAfter::Unchanged, OutputAfter::AsItWas, "is a folder"},
    {"flat_output_is_a_device_node",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) {
         s.needsRoot = true;
         if (geteuid() == 0) {
             ASSERT_EQ(mknod(s.out.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
         }
     },
     false, 3, "for write!\n", DiskAfter::Unchanged, OutputAfter::AsItWas},
    {"krv_output_the_caller_may_not_write",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         WriteBytes(s.out, {1, 2, 3});
         chmod(s.out.c_str(), 0444);
         // Root may write any file: root runs vodra as nobody, who may use the disk
         // and the folder but not the output.
         if (geteuid() == 0) {
             s.runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
             chmod(s.dir.path().c_str(), 0777);
             chmod(s.disk.c_str(), 0666);
             chmod(s.dir.File("bios.bin").c_str(), 0644);
         }
     },
     false, 255, "***ERROR*** Couldn't open target KRV file...\r\n", DiskAfter::Unchanged,
     OutputAfter::AsItWas, "may not be written by this user"},

    // A disk that another job holds fails at once, with nothing written.
    {"krv_capture_of_a_disk_held_exclusively",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { HoldDisk(s, LOCK_EX); },
     false, 255, "***ERROR*** DSK1: is in use by another job!\n", DiskAfter::Unchanged,
     OutputAfter::Nothing},
    {"flat_capture_of_a_disk_held_exclusively",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { HoldDisk(s, LOCK_EX); },
     false, 3, "***ERROR*** DSK1: is in use by another job!\n", DiskAfter::Unchanged,
     OutputAfter::Nothing},
    {"flat_write_to_a_disk_held_shared",
     {"-writeflat", "-y", "-nor", "{image}"},
     [](Scene& s) { HoldDisk(s, LOCK_SH); },
     false, 3, "***ERROR*** DSK1: is in use by another job!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    {"restore_to_a_disk_held_shared",
     {"-y", "-nor", "{image}"},
     [](Scene& s) { HoldDisk(s, LOCK_SH); },
     false, 255, "***ERROR*** DSK1: is in use by another job!\n", DiskAfter::Unchanged,
     OutputAfter::NotChecked},
    // A capture only reads its disk, so captures share it.
    {"krv_capture_beside_another_capture",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { HoldDisk(s, LOCK_SH); },
     false, 0, "100% completed.", DiskAfter::Unchanged, OutputAfter::Image},
    {"flat_capture_beside_another_capture",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { HoldDisk(s, LOCK_SH); },
     false, 0, "Completed successfully!", DiskAfter::Unchanged, OutputAfter::Image},
    // With the hold gone, the same restore writes the disk.
    {"restore_to_a_free_disk", {"-y", "-nor", "{image}"}, nullptr, false, 0,
     "Operation completed successfully", DiskAfter::FlatBody, OutputAfter::NotChecked},

    // Volumes the jobs cannot carry are refused before any work, with the reason on
    // the debug output.
    {"flat_capture_of_fat12",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, kFat12Disk); },
     false, 5, "***ERROR*** Open Volume failed!\n", DiskAfter::Unchanged, OutputAfter::Nothing,
     "***ERROR*** The volume is FAT12 ("},
    {"krv_capture_of_fat12",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, kFat12Disk); },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing, "***ERROR*** The volume is FAT12 ("},
    // FAT16 by count, but clusters of 1 sector, which no restore lays out.
    {"krv_capture_of_one_sector_clusters",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s, (std::string(kFat16DiskAt63) +
                        " && mkfs.fat -F 16 -s 1 --offset=63 -h 63 \"$D\" 32000 >/dev/null 2>&1")
                           .c_str());
     },
     false, 255,
     "***ERROR*** The volume has clusters of 1 sector, which no restore can lay out; capture "
     "it with -flatcopy.\n",
     DiskAfter::Unchanged, OutputAfter::Nothing, "***ERROR*** The volume has clusters of 1 sector"},
    {"krv_capture_of_fat32",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s,
                    "truncate -s 64M \"$D\" && printf 'start=63, type=c, bootable\\n' | "
                    "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
                    "mkfs.fat -F 32 -s 1 --offset=63 -h 63 \"$D\" 65504 >/dev/null 2>&1");
     },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing, "***ERROR*** The volume is FAT32;"},
    {"flat_capture_of_a_volume_in_entry_2",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, kEntry2Disk); },
     false, 5, "***ERROR*** Open Volume failed!\n", DiskAfter::Unchanged, OutputAfter::Nothing,
     "The volume's sectors of 0 bytes"},
    {"krv_capture_of_a_volume_in_entry_2",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, kEntry2Disk); },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing, "The volume's sectors of 0 bytes"},
    // The partition table places the volume whose boot sector counts 0 hidden sectors:
    // both captures take it, and say where the two differ.
    {"krv_capture_with_hidden_sectors_off_the_partition",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s, (std::string(kFat16DiskAt63) +
                        " && mkfs.fat -F 16 --offset=63 \"$D\" 32000 >/dev/null 2>&1").c_str());
     },
     false, 0, "100% completed.", DiskAfter::Unchanged, OutputAfter::Image,
     "The volume's hidden sectors (0) differ from its partition's start (63); the volume is "
     "read at the partition's start.\n"},
    {"flat_capture_with_hidden_sectors_off_the_partition",
     {"-flatcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s, (std::string(kFat16DiskAt63) +
                        " && mkfs.fat -F 16 --offset=63 \"$D\" 32000 >/dev/null 2>&1").c_str());
     },
     false, 0, "Completed successfully!", DiskAfter::Unchanged, OutputAfter::Image,
     "The volume's hidden sectors (0) differ from its partition's start (63); the volume is "
     "read at the partition's start.\n"},
    // Without the table's signature, only the hidden sectors say where the volume lies.
    {"krv_capture_with_hidden_sectors_off_the_partition_and_no_table",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s, (std::string(kFat16DiskAt63) +
                        " && mkfs.fat -F 16 --offset=63 -h 0 \"$D\" 32000 >/dev/null 2>&1 && "
                        "printf '\\0\\0' | dd of=\"$D\" bs=1 seek=510 conv=notrunc "
                        "status=none")
                           .c_str());
     },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing,
     "***ERROR*** The volume's hidden sectors (0) differ from its partition's start (63).\n"},
    {"krv_capture_of_a_disk_without_partition_table",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, "truncate -s 32M \"$D\" && mkfs.fat -F 16 \"$D\" >/dev/null"); },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing, "***ERROR*** Partition entry 1 is empty:"},
    {"krv_capture_of_128_sector_clusters",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) {
         RemakeDisk(s, "truncate -s 300M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
                       "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
                       "mkfs.fat -F 16 -s 128 --offset=63 -h 63 \"$D\" 307168 >/dev/null");
     },
     false, 255, "***ERROR*** Couldn't mount source volume...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing,
     "***ERROR*** The volume has 128 sectors per cluster; a KRV image carries at most 64.\n"},
    // A tree deeper than a walk's path holds fails the copy; the debug output says why.
    {"krv_capture_of_a_path_over_255_characters",
     {"-imgcopy", "-nor", "{out}"},
     [](Scene& s) { RemakeDisk(s, kDeepPathDisk.c_str()); },
     false, 255, "ERROR: An error occurred, copy failed...\r\n", DiskAfter::Unchanged,
     OutputAfter::Nothing, "***ERROR*** A path on the volume is longer than 255 characters.\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, GuardRailsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

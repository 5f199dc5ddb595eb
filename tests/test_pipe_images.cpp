// Images from standard input: the flat write reads a pipe once, front to back, and
// writes the disk the write from the file writes; a pipe that ends early or holds a
// damaged byte leaves the disk without its boot signature.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/images.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

constexpr u32 kDiskSectors = 20000;
constexpr u32 kImageSectors = 6000;

class PipeImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<u8> flat = MakeHeader(2, kImageSectors, "");
        std::vector<u8> body = PatternSectors(kImageSectors, 5);
        // The image's sector 0 holds the boot signature, which only a whole run writes.
        StoreLe16(&body[510], 0xAA55);
        flat.insert(flat.end(), body.begin(), body.end());
        image_ = dir_.File("flat.img");
        WriteBytes(image_, flat);
        WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
        digest_ = Sha256(image_);
    }

    // A disk that holds a marker and a boot signature, so that "untouched" and "no
    // boot signature" show.
    std::string MakeDisk(const std::string& name) {
        std::vector<u8> bytes(static_cast<size_t>(kDiskSectors) * 512, 0);
        StoreLe16(&bytes[510], 0xAA55);
        std::memcpy(&bytes[512 * 100], "old disk", 8);
        WriteBytes(dir_.File(name), bytes);
        return dir_.File(name);
    }

    // Runs "source | vodra args" with disk as DSK1:; the exit code of vodra, its
    // output in *out.
    int FromPipe(const std::string& source, const std::string& disk, const std::string& args,
                 std::string* out) {
        const std::string log = dir_.File("out.log");
        const std::string command =
            "set -o pipefail 2>/dev/null; " + source + " | env -u VODRA_RESET VODRA_DSK1='" + disk +
            ",heads=16,sectors=63,bps=512' VODRA_BIOS_AREA='" + dir_.File("bios.bin") +
            "' VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT='" + dir_.File("debug.log") + "' '" +
            VodraBinary() + "' " + args + " > '" + log + "' 2>&1; echo $? > '" + dir_.File("rc") +
            "'";
        RunShell("bash -c \"" + Escaped(command) + "\"");
        const std::vector<u8> text = ReadBytes(log);
        out->assign(text.begin(), text.end());
        const std::vector<u8> rc = ReadBytes(dir_.File("rc"));
        return rc.empty() ? -1 : std::stoi(std::string(rc.begin(), rc.end()));
    }

    // Runs vodra on the file itself.
    int FromFile(const std::string& disk, const std::string& args, std::string* out) {
        return FromPipe("true", disk, args, out);
    }

    static std::string Escaped(const std::string& text) {
        std::string escaped;
        for (char c : text) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                escaped += '\\';
            escaped += c;
        }
        return escaped;
    }

    TempDir dir_;
    std::string image_, digest_;
};

// cat | and a file give the same disk, with and without the digest on the command
// line, and the same texts; the restore hands a flat image to the flat write, which
// reads the stream on from its start.
TEST_F(PipeImageTest, FlatWriteFromAPipeWritesTheDiskTheFileWrites) {
    for (const char* job : {"-writeflat -y -nor", "-y -nor"}) {
        std::string fileOut;
        const std::string fromFile = MakeDisk("file.dsk");
        ASSERT_EQ(FromFile(fromFile, std::string(job) + " '" + image_ + "'", &fileOut), 0)
            << fileOut;
        for (const std::string& check : {std::string(), " -sha256:" + digest_}) {
            SCOPED_TRACE(job + check);
            std::string out;
            const std::string fromPipe = MakeDisk("pipe.dsk");
            ASSERT_EQ(FromPipe("cat '" + image_ + "'", fromPipe, job + check + " -", &out), 0)
                << out;
            EXPECT_EQ(ReadBytes(fromPipe), ReadBytes(fromFile));
            EXPECT_NE(out.find("Operation completed successfully"), std::string::npos) << out;
        }
    }
}

// A damaged byte anywhere, or a pipe that ends early, fails the job and leaves the
// disk without its boot signature; the data sectors may be written.
TEST_F(PipeImageTest, DamagedOrShortPipeLeavesNoBootSignature) {
    struct Case {
        const char* name;
        std::string source;
        const char* text;
    };
    std::vector<u8> damaged = ReadBytes(image_);
    damaged[512 + 512 * 3000 + 17] ^= 0x40;
    WriteBytes(dir_.File("damaged.img"), damaged);
    const std::vector<Case> cases = {
        {"damaged byte", "cat '" + dir_.File("damaged.img") + "'",
         "The image does not match its checksum file!"},
        {"cut short", "head -c " + std::to_string(512 + 512 * 4000) + " '" + image_ + "'",
         "***ERROR***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string disk = MakeDisk("disk.dsk");
        EXPECT_NE(FromPipe(c.source, disk, "-writeflat -y -nor -sha256:" + digest_ + " -", &out), 0)
            << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        const std::vector<u8> after = ReadBytes(disk);
        EXPECT_NE(LoadLe16(&after[510]), 0xAA55) << "the disk kept or got a boot signature";
    }
}

// A flat image without its header has no length in a pipe; a KRV image and its
// inspection need its directories in the order of its folders; the confirmation
// would read the image: each is refused with the disk untouched.
TEST_F(PipeImageTest, RefusedFromAPipeWithTheDiskUntouched) {
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(dir_.File("flash.krv")));
    WriteBytes(dir_.File("raw.img"), PatternSectors(100, 3));
    struct Case {
        const char* name;
        std::string image;
        const char* args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"raw flat", dir_.File("raw.img"), "-writeflat -y -nor -",
         "must begin with its image header"},
        {"KRV", dir_.File("flash.krv"), "-y -nor -",
         "A KRV image cannot be restored from standard input"},
        {"inspection", dir_.File("flash.krv"), "-inspect -", "-inspect reads the image's"},
        {"without -y", image_, "-writeflat -nor -", "cannot also answer the question: give -y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string disk = MakeDisk("disk.dsk");
        const std::vector<u8> before = ReadBytes(disk);
        EXPECT_NE(FromPipe("cat '" + c.image + "'", disk, c.args, &out), 0) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(ReadBytes(disk), before);
    }
}

}  // namespace

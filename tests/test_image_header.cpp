/*
 * Builds sealed image headers in memory and checks what their bytes hold and how the start of an
 * image file is judged. SealedHeader fills a header, formats it to bytes and seals it; the tests
 * read those bytes at fixed offsets or damage a copy. ProbeBytes puts bytes in a temporary file
 * and runs ProbeImageHeader on it, which gives a verdict and leaves its message in the fake host's
 * console. A change made after sealing upsets the byte sum, so a test after another fault has to
 * seal again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "restore/image_probe.h"
#include "support/fake_platform.h"
#include "support/process.h"

namespace {

// The fields have to be set before the bytes are formatted, and the seal comes last because it
// covers the finished bytes.
std::vector<u8> SealedHeader(u8 kind, const char* bios) {
    ImageHeader header = NewImageHeader(kind);
    header.sectorSize = 512;
    header.sectorsPerTrack = 32;
    header.heads = 255;
    header.cylinders = 14;
    header.sectorCount = 7;
    strcpy(header.targetBIOS, bios);
    std::vector<u8> bytes(IMAGE_HEADER_SIZE);
    FormatImageHeader(header, bytes.data());
    SealImageHeader(bytes.data());
    return bytes;
}

TEST(ImageHeaderTest, FieldsSitAtTheirOffsets) {
    std::vector<u8> b = SealedHeader(IMAGE_KRV, "B52N7,B52H6,B52H5");
    EXPECT_EQ(LoadLe16(&b[0]), 512);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[2]), 12), "!ZQ_LMT_STAR");
    EXPECT_EQ(LoadLe16(&b[14]), 512);
    EXPECT_EQ(LoadLe16(&b[16]), 32);
    EXPECT_EQ(LoadLe16(&b[18]), 255);
    EXPECT_EQ(LoadLe32(&b[20]), 14u);
    EXPECT_EQ(LoadLe32(&b[32]), 7u);
    EXPECT_EQ(b[40], 2);
    EXPECT_EQ(b[170], 4);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[171]), "B52N7,B52H6,B52H5");
    EXPECT_EQ(b[510], IMAGE_KRV);
    u8 sum = 0;
    for (u8 v : b) sum = static_cast<u8>(sum + v);
    EXPECT_EQ(sum, 0);
    std::vector<u8> flat = SealedHeader(IMAGE_FLAT, "B52H8,B52H5");
    EXPECT_EQ(flat[170], 0);
    EXPECT_EQ(flat[510], IMAGE_FLAT);
}

TEST(ImageHeaderTest, TargetBiosOfFullFieldStopsAtItsEnd) {
    std::vector<u8> b = SealedHeader(IMAGE_KRV, "");
    memset(&b[171], 'Q', 256);
    // The field takes offsets 171 to 426. With no terminator in it, the 'Z' just behind would show
    // up in the string if parsing ran past 256 characters.
    b[427] = 'Z';
    ImageHeader header;
    ParseImageHeader(b.data(), &header);
    EXPECT_EQ(std::string(header.targetBIOS), std::string(256, 'Q'));
}

ProbeResult ProbeBytes(FakePlatform& host, const std::vector<u8>& bytes) {
    TempDir dir;
    WriteBytes(dir.File("image"), bytes);
    std::unique_ptr<File> file = host.OpenFile(FromUtf8(dir.File("image")).c_str(), FileMode::Read);
    u8 header[IMAGE_HEADER_SIZE];
    return ProbeImageHeader(*file, 0, header);
}

TEST(ImageHeaderTest, ProbeClassifiesEveryKindOfStart) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        ProbeResult result;
        const wchar_t* console;
    };
    std::vector<u8> valid = SealedHeader(IMAGE_KRV, "B52N7");
    std::vector<u8> flipped = valid;
    flipped[300] ^= 1;
    std::vector<u8> lowerSignature = valid;
    memcpy(&lowerSignature[2], "!zq_lmt_star", 12);
    std::vector<u8> size0201 = valid;
    StoreLe16(&size0201[0], 0x0201);
    // Sealed again, so the byte sum is right and the size field alone makes the header invalid.
    SealImageHeader(size0201.data());
    std::vector<u8> provisional = SealedHeader(IMAGE_FLAT, "B52H8,B52H5");
    StoreLe32(&provisional[32], 0);
    provisional[511] = 0;
    const Case cases[] = {
        {"valid", valid, ProbeResult::Valid, L"Validating the image header..."},
        {"flipped_byte", flipped, ProbeResult::Invalid,
         L"Validating the image header...***ERROR*** Invalid image file!\n"},
        {"lower_case_signature", lowerSignature, ProbeResult::NoHeader,
         L"WARNING: Header signature not present, assuming NOHEADER!"},
        {"header_size_0201", size0201, ProbeResult::Invalid,
         L"Validating the image header...***ERROR*** Invalid image file!\n"},
        {"provisional", provisional, ProbeResult::Invalid,
         L"Validating the image header...***ERROR*** Invalid image file!\n"},
        {"empty",
         {},
         ProbeResult::ReadFailed,
         L"***ERROR*** read failed while testing for header!\n"},
        {"short", std::vector<u8>(511, 0), ProbeResult::ReadFailed,
         L"***ERROR*** read failed while testing for header!\n"},
    };
    for (const Case& c : cases) {
        // A new host per case starts with an empty console, so the text compared comes from this
        // probe alone.
        FakePlatform host;
        EXPECT_EQ(ProbeBytes(host, c.bytes), c.result) << c.name;
        EXPECT_EQ(host.console, c.console) << c.name;
    }
}

TEST(ImageHeaderTest, AnySingleByteChangeOutsideTheSignatureInvalidates) {
    std::vector<u8> valid = SealedHeader(IMAGE_KRV, "B52N7");
    // Offsets 2 to 13 are left out: they hold the signature, where a change gives NoHeader instead
    // of Invalid. Adding 1 shifts the byte sum by 1 modulo 256, even where 255 wraps to 0.
    for (size_t at : {0u, 1u, 14u, 100u, 171u, 426u, 509u, 510u, 511u}) {
        std::vector<u8> b = valid;
        b[at] = static_cast<u8>(b[at] + 1);
        FakePlatform host;
        EXPECT_EQ(ProbeBytes(host, b), ProbeResult::Invalid) << at;
    }
}

}  // namespace

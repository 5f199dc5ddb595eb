// Images stored as zstd streams: the captures writing them (judged by the zstd tool,
// sha256sum and the raw capture of the same disk) and the reader that decompresses
// them, over streams made here, cut short, changed bit by bit, concatenated, and with
// frames that ask for more window than it keeps.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compress/zstd_frames.h"
#include "compress/zstd_reader.h"
#include "compress/zstd_writer.h"
#include "digest/sha256_stream.h"
#include "support/fat_disk.h"
#include "support/process.h"
#include "support/zstd_bytes.h"

namespace {

namespace fs = std::filesystem;

// Bytes that compress somewhat, as an image's files do: text-like runs with noise.
std::vector<u8> Content(size_t n, u32 seed = 1) {
    std::vector<u8> bytes(n);
    u32 x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] =
            (x >> 16) % 7 == 0 ? static_cast<u8>(x >> 24) : static_cast<u8>("abcdefgh"[i % 8]);
    }
    return bytes;
}

std::vector<u8> Compress(const std::vector<u8>& raw, int level = 3, bool withLength = true) {
    KeptZstdOutput out;
    ZstdWriter writer(out);
    EXPECT_TRUE(writer.Start(level, withLength ? raw.size() : ZstdWriter::UNKNOWN_LENGTH));
    EXPECT_TRUE(writer.Add(raw.data(), raw.size()));
    EXPECT_TRUE(writer.End());
    EXPECT_EQ(writer.StoredBytes(), out.stored.size());
    return out.stored;
}

struct Decoded {
    std::vector<u8> bytes;
    ZstdFailure failure = ZstdFailure::None;
    bool atEnd = false;
    u64 consumed = 0;
};

Decoded Decompress(std::vector<u8> stored, size_t readBytes = 4096, size_t sourcePiece = ~size_t{0},
                   int windowLogMax = ZSTD_IMAGE_WINDOW_LOG) {
    ZstdReader reader(std::make_unique<StoredBytesFile>(std::move(stored), sourcePiece),
                      windowLogMax);
    Decoded d;
    EXPECT_TRUE(reader.Open());
    std::vector<u8> buffer(readBytes);
    for (size_t n; (n = reader.Read(buffer.data(), 1, buffer.size())) > 0;)
        d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    EXPECT_EQ(reader.Tell(), static_cast<i64>(d.bytes.size()));
    d.failure = reader.failure();
    d.atEnd = reader.AtEnd();
    d.consumed = reader.StoredBytesConsumed();
    EXPECT_TRUE(reader.Close());
    return d;
}

TEST(ZstdFrames, MagicNumberTellsAFrame) {
    const std::vector<u8> stored = Compress(Content(100));
    EXPECT_TRUE(IsZstdFrame(stored.data(), stored.size()));
    EXPECT_FALSE(IsZstdFrame(stored.data(), 3));
    const u8 other[] = {0x28, 0xB5, 0x2F, 0xFE, 0};
    EXPECT_FALSE(IsZstdFrame(other, sizeof other));
    const u8 header[] = {'K', 'R', 'V', 0};
    EXPECT_FALSE(IsZstdFrame(header, sizeof header));
}

// The compressing threads follow the cores the process may run on, less two, within
// the bounds.
TEST(ZstdFrames, WorkersFollowTheAllowedCores) {
    const struct {
        int cores, workers;
    } cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 3}, {6, 4}, {15, 4}, {256, 4}};
    for (const auto& c : cases) EXPECT_EQ(ZstdWorkersFor(c.cores), c.workers) << c.cores;
}

// The stream holds the same bytes whatever the number of compressing threads: a writer
// on one allowed core (the fewest threads) and one on all the allowed cores.
TEST(ZstdWriter, StreamIsTheSameOnAnyNumberOfCores) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (ZstdWorkersFor(CPU_COUNT(&all)) == ZSTD_IMAGE_WORKERS_MIN)
        GTEST_SKIP() << "too few cores allowed for more than " << ZSTD_IMAGE_WORKERS_MIN
                     << " compressing threads";
    const std::vector<u8> raw = Content(9 << 20, 5);
    const std::vector<u8> many = Compress(raw, ZSTD_IMAGE_LEVEL_DEFAULT);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::vector<u8> few = Compress(raw, ZSTD_IMAGE_LEVEL_DEFAULT);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(many == few);
    EXPECT_LT(many.size(), raw.size() / 2);
    EXPECT_TRUE(Decompress(many).bytes == raw);
}

// Whatever the sizes of the reads and of the pieces the source gives, with the length
// in the frame or not, the stream reads back whole and ends cleanly.
TEST(ZstdReader, ReadsBackWhatWasWritten) {
    const std::vector<u8> raw = Content(3 << 20);
    struct Case {
        size_t readBytes;
        size_t sourcePiece;
        bool withLength;
        int level;
    };
    const Case cases[] = {
        {1 << 20, ~size_t{0}, true, 3}, {777, 1000, false, 1}, {4096, 1, true, 19}};
    for (const Case& c : cases) {
        const std::vector<u8> stored = Compress(raw, c.level, c.withLength);
        EXPECT_LT(stored.size(), raw.size() / 2);
        const Decoded d = Decompress(stored, c.readBytes, c.sourcePiece);
        EXPECT_EQ(d.failure, ZstdFailure::None) << c.readBytes;
        EXPECT_TRUE(d.atEnd);
        EXPECT_TRUE(d.bytes == raw) << c.readBytes;
        EXPECT_EQ(d.consumed, stored.size());
    }
}

// Frames one behind the other read as one stream: the writer's own, and the zstd
// tool's with a skippable frame, when it is there.
TEST(ZstdReader, ConcatenatedFramesReadAsOne) {
    const std::vector<u8> a = Content(200000, 1), b = Content(5000, 2), c = Content(0, 3);
    std::vector<u8> stored = Compress(a);
    for (const std::vector<u8>& part : {Compress(b, 1, false), Compress(c)})
        stored.insert(stored.end(), part.begin(), part.end());
    std::vector<u8> raw = a;
    raw.insert(raw.end(), b.begin(), b.end());
    if (HaveTool("zstd")) {
        TempDir dir;
        WriteBytes(dir.File("part"), Content(70000, 4));
        ASSERT_EQ(RunShell("cd '" + dir.path() + "' && zstd -q -19 part -o part.zst"), 0);
        const std::vector<u8> tool = ReadBytes(dir.File("part.zst"));
        const u8 skippable[] = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
        stored.insert(stored.end(), std::begin(skippable), std::end(skippable));
        stored.insert(stored.end(), tool.begin(), tool.end());
        const std::vector<u8> part = ReadBytes(dir.File("part"));
        raw.insert(raw.end(), part.begin(), part.end());
    }
    const Decoded d = Decompress(stored, 10000);
    EXPECT_EQ(d.failure, ZstdFailure::None);
    EXPECT_TRUE(d.atEnd);
    EXPECT_TRUE(d.bytes == raw);
}

// A stream cut anywhere is refused as cut short, never taken as complete.
TEST(ZstdReader, TruncatedStreamIsRefused) {
    const std::vector<u8> raw = Content(300000);
    std::vector<u8> stored = Compress(raw);
    const std::vector<u8> second = Compress(Content(1000, 9));
    stored.insert(stored.end(), second.begin(), second.end());
    const size_t first = stored.size() - second.size();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{6}, size_t{100}, first / 2,
                       first - 4, first - 1, first + 1, first + 7, stored.size() - 1}) {
        const Decoded d =
            Decompress(std::vector<u8>(stored.begin(), stored.begin() + static_cast<long>(cut)));
        EXPECT_EQ(d.failure, ZstdFailure::Truncated) << "cut at " << cut;
        EXPECT_FALSE(d.atEnd) << "cut at " << cut;
        EXPECT_LE(d.bytes.size(), raw.size() + 1000);
    }
}

// Every single bit changed anywhere in the stream, checksum included, is either
// refused or (a bit the decoder does not depend on) leaves the bytes as they were:
// never different bytes read as a good stream.
TEST(ZstdReader, NoChangedBitGoesUnnoticed) {
    const std::vector<u8> raw = Content(6000);
    const std::vector<u8> stored = Compress(raw);
    int refused = 0, checksums = 0;
    for (size_t at = 0; at < stored.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<u8> changed = stored;
            changed[at] ^= static_cast<u8>(1 << bit);
            const Decoded d = Decompress(changed, 1 << 16);
            if (d.failure == ZstdFailure::None) {
                EXPECT_TRUE(d.atEnd);
                EXPECT_TRUE(d.bytes == raw) << "bit " << bit << " of byte " << at;
            } else {
                EXPECT_FALSE(d.atEnd);
                ++refused;
                checksums += d.failure == ZstdFailure::BadChecksum ? 1 : 0;
            }
        }
    }
    EXPECT_GT(refused, static_cast<int>(stored.size()) * 6);
    EXPECT_GT(checksums, 0);
    // Bytes behind the last frame that are no frame are damage too.
    std::vector<u8> trailing = stored;
    trailing.push_back(0);
    trailing.push_back(1);
    trailing.push_back(2);
    trailing.push_back(3);
    EXPECT_EQ(Decompress(trailing).failure, ZstdFailure::Damaged);
}

// A frame whose header asks for a window of 2^windowLog bytes: no content size, no
// checksum, then one last raw block of five bytes.
std::vector<u8> FrameWithWindow(int windowLog) {
    return {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<u8>((windowLog - 10) << 3), 0x29, 0x00, 0x00,
            'h',  'e',  'l',  'l',  'o'};
}

// A frame that asks for more window than the captures write is refused before its
// window is taken; the same frame is sound, as a reader that keeps that window reads
// it.
TEST(ZstdReader, FrameAskingForALargerWindowIsRefused) {
    const Decoded small = Decompress(FrameWithWindow(ZSTD_IMAGE_WINDOW_LOG));
    EXPECT_EQ(small.failure, ZstdFailure::None);
    EXPECT_EQ(std::string(small.bytes.begin(), small.bytes.end()), "hello");
    for (int windowLog : {ZSTD_IMAGE_WINDOW_LOG + 1, 27, 31}) {
        const Decoded d = Decompress(FrameWithWindow(windowLog));
        EXPECT_EQ(d.failure, ZstdFailure::WindowTooLarge) << windowLog;
        EXPECT_TRUE(d.bytes.empty());
    }
    const Decoded wider = Decompress(FrameWithWindow(24), 4096, ~size_t{0}, 24);
    EXPECT_EQ(wider.failure, ZstdFailure::None);
    EXPECT_EQ(wider.bytes.size(), 5u);
    // The writer, at its highest level and at the default, writes the captures'
    // window, inside the reader's: a reader that keeps just that window takes the
    // stream, one that keeps half of it refuses it.
    std::vector<u8> raw;
    const std::vector<u8> block = Content(1 << 20, 5);
    for (int i = 0; i < 9; ++i) raw.insert(raw.end(), block.begin(), block.end());
    for (int level : {ZSTD_IMAGE_LEVEL_MAX, ZSTD_IMAGE_LEVEL_DEFAULT}) {
        const std::vector<u8> stored = Compress(raw, level, false);
        const Decoded top = Decompress(stored, 1 << 20, ~size_t{0}, ZSTD_IMAGE_WRITE_WINDOW_LOG);
        EXPECT_EQ(top.failure, ZstdFailure::None) << level;
        EXPECT_TRUE(top.bytes == raw) << level;
        const Decoded half =
            Decompress(stored, 1 << 20, ~size_t{0}, ZSTD_IMAGE_WRITE_WINDOW_LOG - 1);
        EXPECT_EQ(half.failure, ZstdFailure::WindowTooLarge) << level;
    }
}

// The observer sees every stored byte, in order, and can hash them on a thread of its
// own while the reader goes on, as many pieces behind as the reader keeps buffers but
// one.
class HashingObserver : public StoredBytesObserver {
  public:
    bool Stored(const u8* bytes, size_t n) override {
        seen += n;
        return hash.Add(bytes, n);
    }
    BackgroundSha256 hash{ZstdReader::STORED_PIECES - 1};
    u64 seen = 0;
};

TEST(ZstdReader, ObserverSeesTheStoredBytes) {
    const std::vector<u8> raw = Content(2 << 20, 7);
    const std::vector<u8> stored = Compress(raw, 1);
    Sha256Digest expected;
    {
        Sha256Stream direct;
        ASSERT_TRUE(direct.Add(stored.data(), stored.size()));
        ASSERT_TRUE(direct.Finish(&expected));
    }
    HashingObserver observer;
    ZstdReader reader(std::make_unique<StoredBytesFile>(stored, 50000));
    ASSERT_TRUE(reader.Open());
    reader.SetObserver(&observer);
    // A forward seek reads and drops; a seek back or from the end is refused.
    ASSERT_TRUE(reader.Seek(1000, SEEK_SET));
    ASSERT_TRUE(reader.Seek(24, SEEK_CUR));
    EXPECT_FALSE(reader.Seek(10, SEEK_SET));
    EXPECT_FALSE(reader.Seek(0, SEEK_END));
    EXPECT_TRUE(reader.Sequential());
    std::vector<u8> rest(raw.size());
    EXPECT_EQ(reader.Read(rest.data(), 1, rest.size()), raw.size() - 1024);
    EXPECT_TRUE(std::equal(raw.begin() + 1024, raw.end(), rest.begin()));
    EXPECT_EQ(reader.Read(rest.data(), 1, 1), 0u);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(observer.seen, stored.size());
    EXPECT_EQ(reader.StoredBytesRead(), stored.size());
    Sha256Digest digest;
    ASSERT_TRUE(observer.hash.Finish(&digest));
    EXPECT_EQ(digest, expected);
}

// ---- The captures -------------------------------------------------------------

struct CaptureCase {
    const char* name;
    const char* option;
    int refusal;  // the capture's exit code for a refused level
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

const CaptureCase kCaptures[] = {
    {"Krv", "-imgcopy", 255},
    {"Flat", "-flatcopy", 3},
};

const FatDiskShape kShape{32, 4, 32};

class ZstdCaptureTest : public ::testing::TestWithParam<CaptureCase> {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the source disks are made by sfdisk, "
                         << "dosfstools and mtools";
        WriteHostFile(dir_.File("tree/IMAGE.INI"), TextBytes("[Image]\r\nVersion=3.03.000\r\n"));
        WriteHostFile(dir_.File("tree/Program Files/app.bin"), Content(300000, 3));
        WriteHostFile(dir_.File("tree/Windows/boot.ini"), TextBytes("boot\r\n"));
        ASSERT_EQ(MakeFatDisk(source_, kShape, dir_.File("tree")), "");
    }

    // The capture of DSK2: (which gets no time stamp, so that every capture of it
    // holds the same bytes) into name with the options given.
    ProcessResult Capture(const std::string& name, std::vector<std::string> options = {}) {
        options.insert(options.begin(), {GetParam().option, "-nor", "-td:2"});
        options.push_back(name);
        return RunVodra(dir_, options, {{2, source_}});
    }

    TempDir dir_;
    const std::string source_ = dir_.File("source.img");
    const std::string raw_ = dir_.File("flash.img");
    const std::string packed_ = dir_.File("flash.img.zst");
};

// A ".zst" output holds one zstd stream of exactly the raw capture's bytes: the zstd
// tool tests it and decompresses it to the raw image, the reader does too, and the
// checksum file is sha256sum's of the stored file.
TEST_P(ZstdCaptureTest, ZstOutputIsTheRawImageCompressed) {
    ProcessResult capture = Capture(raw_);
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    capture = Capture(packed_);
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    const std::vector<u8> raw = ReadBytes(raw_);
    const std::vector<u8> stored = ReadBytes(packed_);
    ASSERT_TRUE(IsZstdFrame(stored.data(), stored.size()));
    EXPECT_LT(stored.size(), raw.size() * 2 / 3);
    // The flat image's free space, runs of zeros, costs next to nothing.
    if (GetParam().option == std::string("-flatcopy")) {
        EXPECT_LT(stored.size(), raw.size() / 20);
    }
    const std::vector<u8> line = ReadBytes(packed_ + ".sha256");
    EXPECT_EQ(std::string(line.begin(), line.end()), Sha256(packed_) + "  flash.img.zst\n");
    EXPECT_FALSE(fs::exists(packed_ + ".partial"));

    const Decoded d = Decompress(stored, 1 << 16);
    EXPECT_EQ(d.failure, ZstdFailure::None);
    EXPECT_TRUE(d.atEnd);
    EXPECT_TRUE(d.bytes == raw) << "the reader's bytes are not the raw image";

    if (!HaveTool("zstd"))
        GTEST_SKIP() << "zstd is missing: the stream was not judged by the zstd tool";
    EXPECT_EQ(RunShell("zstd -q -t '" + packed_ + "'"), 0);
    EXPECT_EQ(RunShell("zstd -q -dc '" + packed_ + "' | cmp -s - '" + raw_ + "'"), 0);
    if (HaveTool("sha256sum")) {
        EXPECT_EQ(RunShell("cd '" + dir_.path() +
                           "' && sha256sum --strict --status -c flash.img.zst.sha256"),
                  0);
    }
}

// -zstd:N compresses at that level whatever the name, and is the way to ask for it on
// standard output; the level is judged before anything is made.
TEST_P(ZstdCaptureTest, LevelOptionAsksForAStream) {
    ProcessResult capture = Capture(raw_);
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    const std::vector<u8> raw = ReadBytes(raw_);
    const std::string named = dir_.File("named.img");
    struct Run {
        std::string name;
        std::string option;
    };
    for (const Run& run : {Run{named, "-zstd:19"}, Run{"-", "-zstd"}, Run{"-", "-zstd:2"}}) {
        capture = Capture(run.name, {run.option});
        ASSERT_EQ(capture.exitCode, 0) << run.option << capture.err;
        const std::vector<u8> stored = run.name == "-"
                                           ? std::vector<u8>(capture.out.begin(), capture.out.end())
                                           : ReadBytes(named);
        const Decoded d = Decompress(stored, 1 << 16);
        EXPECT_EQ(d.failure, ZstdFailure::None) << run.option;
        EXPECT_TRUE(d.bytes == raw) << run.option;
        if (HaveTool("zstd")) {
            WriteBytes(dir_.File("judged.zst"), stored);
            EXPECT_EQ(RunShell("zstd -q -t '" + dir_.File("judged.zst") + "'"), 0) << run.option;
        }
        if (run.name == "-") {
            // The digest on the debug output is that of the stored bytes.
            WriteBytes(dir_.File("stream.zst"), stored);
            const std::vector<u8> debug = ReadBytes(dir_.File("debug.log"));
            EXPECT_NE(std::string(debug.begin(), debug.end())
                          .find("sha256 " + Sha256(dir_.File("stream.zst"))),
                      std::string::npos)
                << run.option;
        }
    }
    const std::vector<u8> line = ReadBytes(named + ".sha256");
    EXPECT_EQ(std::string(line.begin(), line.end()), Sha256(named) + "  named.img\n");
}

// A level the capture does not take is refused with its text, and no file is made.
TEST_P(ZstdCaptureTest, LevelOutOfRangeIsRefused) {
    for (const char* option :
         {"-zstd:0", "-zstd:20", "-zstd:-1", "-zstd:x", "-zstd:3x", "-zstd:99999999999"}) {
        const ProcessResult capture = Capture(packed_, {option});
        EXPECT_EQ(capture.exitCode, GetParam().refusal) << option;
        EXPECT_NE(capture.out.find("***ERROR*** -zstd: wants a compression level from 1 to 19!\n"),
                  std::string::npos)
            << option << capture.out;
        EXPECT_FALSE(fs::exists(packed_)) << option;
        EXPECT_FALSE(fs::exists(packed_ + ".partial")) << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, ZstdCaptureTest, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

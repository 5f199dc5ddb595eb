// The harness body of the zstd reader. The input's first byte picks the way:
//   even: the rest is a stored stream, read as it is;
//   odd:  the rest is content, written here as one or two frames at a level the
//         second byte picks, then cut short or changed in one bit where the next
//         bytes say, and read back.
// The reads are of a size the input picks. A stream read as it is must give a
// consistent account (the observer saw what was read, no more consumed than read,
// the position the bytes given); content written here must read back whole, and
// damage must be refused or leave the bytes as they were (a cut at a frame's end
// leaves the frames before it).

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/zstd_reader.h"
#include "compress/zstd_writer.h"
#include "support/fuzz_checker.h"
#include "support/fuzz_targets.h"
#include "support/zstd_bytes.h"

namespace {

// More than this many decompressed bytes are not read: a few stored bytes may stand
// for gigabytes of zeros, which says nothing more about the reader.
constexpr size_t OUTPUT_LIMIT = 16 << 20;
constexpr size_t READ_SIZES[] = {1, 7, 512, 4096, 65536, 1 << 20};
constexpr size_t HEADER_BYTES = 6;

class CountingObserver : public StoredBytesObserver {
  public:
    bool Stored(const u8*, size_t n) override {
        seen += n;
        return true;
    }
    u64 seen = 0;
};

struct ReadBack {
    std::vector<u8> bytes;
    ZstdFailure failure = ZstdFailure::None;
    bool atEnd = false;
};

ReadBack ReadStream(Checker& check, const u8* stored, size_t size, size_t readSize, size_t piece) {
    CountingObserver observer;
    ZstdReader reader(
        std::make_unique<StoredBytesFile>(std::vector<u8>(stored, stored + size), piece));
    ReadBack back;
    FUZZ_EXPECT(check, reader.Open());
    reader.SetObserver(&observer);
    std::vector<u8> buffer(readSize);
    while (back.bytes.size() < OUTPUT_LIMIT) {
        const size_t n = reader.Read(buffer.data(), 1, buffer.size());
        if (n == 0)
            break;
        FUZZ_EXPECT(check, n <= buffer.size());
        back.bytes.insert(back.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    back.failure = reader.failure();
    back.atEnd = reader.AtEnd();
    FUZZ_EXPECT(check, reader.Tell() == static_cast<i64>(back.bytes.size()));
    FUZZ_EXPECT(check, observer.seen == reader.StoredBytesRead());
    FUZZ_EXPECT(check, reader.StoredBytesConsumed() <= reader.StoredBytesRead());
    FUZZ_EXPECT(check, reader.StoredBytesRead() <= size);
    FUZZ_EXPECT(check, !(back.atEnd && back.failure != ZstdFailure::None));
    // Once stopped, the reader stays stopped.
    if (back.atEnd || back.failure != ZstdFailure::None)
        FUZZ_EXPECT(check, reader.Read(buffer.data(), 1, 1) == 0);
    FUZZ_EXPECT(check, reader.Close());
    return back;
}

// Content written here as one or two frames, damaged as the header says.
void WrittenAndDamaged(Checker& check, const u8* header, const u8* content, size_t n,
                       size_t readSize) {
    const int level = 1 + header[1] % 9;
    const size_t split = n == 0 ? 0 : header[3] % (n + 1);
    KeptZstdOutput out;
    std::vector<size_t> frameEnds;  // stored bytes at the end of each frame
    std::vector<size_t> rawEnds;
    for (const auto& [from, to] : {std::pair{size_t{0}, split}, std::pair{split, n}}) {
        if (from == to && from != 0)
            break;
        ZstdWriter writer(out);
        const bool withLength = (header[1] & 0x80) != 0;
        FUZZ_EXPECT(check,
                    writer.Start(level, withLength ? to - from : ZstdWriter::UNKNOWN_LENGTH));
        FUZZ_EXPECT(check, writer.Add(content + from, to - from));
        FUZZ_EXPECT(check, writer.End());
        frameEnds.push_back(out.stored.size());
        rawEnds.push_back(to);
    }
    std::vector<u8>& stored = out.stored;
    const size_t at = (static_cast<size_t>(header[3]) << 8 | header[4]) % stored.size();
    const int damage = header[2] % 3;
    if (damage == 1)
        stored.resize(at);
    if (damage == 2)
        stored[at] ^= static_cast<u8>(1 << (header[5] % 8));
    const ReadBack back =
        ReadStream(check, stored.data(), stored.size(), readSize, 1 + header[5] * 97u);
    const bool whole =
        back.bytes.size() == n && std::equal(back.bytes.begin(), back.bytes.end(), content);
    if (damage == 0) {
        FUZZ_EXPECT(check, back.failure == ZstdFailure::None && back.atEnd);
        FUZZ_EXPECT(check, whole);
        return;
    }
    if (back.failure != ZstdFailure::None)
        return;
    // Taken as good: the bytes it gave are the content, or (cut at a frame's end)
    // the frames before the cut.
    if (damage == 2) {
        FUZZ_EXPECT(check, whole);
        return;
    }
    const auto frame = std::find(frameEnds.begin(), frameEnds.end(), at);
    FUZZ_EXPECT(check, frame != frameEnds.end());
    if (frame != frameEnds.end()) {
        const size_t raw = rawEnds[static_cast<size_t>(frame - frameEnds.begin())];
        FUZZ_EXPECT(check, back.bytes.size() == raw &&
                               std::equal(back.bytes.begin(), back.bytes.end(), content));
    }
}

}  // namespace

int FuzzZstdReader(const u8* data, size_t size) {
    Checker check("zstd_reader");
    if (size < HEADER_BYTES)
        return 0;
    const size_t readSize = READ_SIZES[data[5] % std::size(READ_SIZES)];
    if (data[0] % 2 == 0) {
        ReadStream(check, data + HEADER_BYTES, size - HEADER_BYTES, readSize, 1 + data[1] * 257u);
    } else {
        WrittenAndDamaged(check, data, data + HEADER_BYTES, size - HEADER_BYTES, readSize);
    }
    return check.Failures();
}

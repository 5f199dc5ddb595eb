// SHA-256 of bytes handed over piece by piece, on the caller's thread and on a
// thread of its own, against the published digest of a million 'a'.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digest/sha256_stream.h"

namespace {

constexpr size_t MILLION = 1000000;
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string Hex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (u8 byte : digest.bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

class PieceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PieceTest, StreamOfPiecesGivesTheDigestOfTheWhole) {
    Sha256Stream stream;
    const std::vector<u8> piece(GetParam(), 'a');
    for (size_t done = 0; done < MILLION; done += piece.size())
        ASSERT_TRUE(stream.Add(piece.data(), std::min(piece.size(), MILLION - done)));
    Sha256Digest digest;
    ASSERT_TRUE(stream.Finish(&digest));
    EXPECT_EQ(Hex(digest), kMillionA);
    EXPECT_FALSE(stream.Finish(&digest));
}

// Two buffers in turn: as soon as Add returns, the buffer handed over before is
// spoilt and refilled, which shows in the digest if the thread still reads it.
TEST_P(PieceTest, BackgroundHashIsDoneWithThePieceBefore) {
    const size_t size = GetParam();
    std::vector<u8> buffers[2] = {std::vector<u8>(size), std::vector<u8>(size)};
    BackgroundSha256 hash;
    int turn = 0;
    for (size_t done = 0; done < MILLION; done += size, turn ^= 1) {
        std::memset(buffers[turn].data(), 'a', size);
        ASSERT_TRUE(hash.Add(buffers[turn].data(), std::min(size, MILLION - done)));
        std::memset(buffers[turn ^ 1].data(), 'b', size);
    }
    Sha256Digest digest;
    ASSERT_TRUE(hash.Finish(&digest));
    EXPECT_EQ(Hex(digest), kMillionA);
}

// With a depth of three, four buffers in turn: once Add returns, the buffer handed
// over three Adds before is spoilt and refilled; after Wait every buffer is.
TEST_P(PieceTest, DeeperHashIsDoneWithThePieceThreeBefore) {
    const size_t size = GetParam();
    std::vector<std::vector<u8>> buffers(4, std::vector<u8>(size));
    BackgroundSha256 hash(3);
    size_t turn = 0;
    for (size_t done = 0; done < MILLION; done += size, ++turn) {
        std::vector<u8>& buffer = buffers[turn % 4];
        std::memset(buffer.data(), 'a', size);
        ASSERT_TRUE(hash.Add(buffer.data(), std::min(size, MILLION - done)));
        std::memset(buffers[(turn + 1) % 4].data(), 'b', size);
        if (turn % 7 == 6) {
            ASSERT_TRUE(hash.Wait());
            for (std::vector<u8>& b : buffers) std::memset(b.data(), 'c', size);
        }
    }
    Sha256Digest digest;
    ASSERT_TRUE(hash.Finish(&digest));
    EXPECT_EQ(Hex(digest), kMillionA);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PieceTest, ::testing::Values(1000000, 65536, 4096, 997),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST(BackgroundSha256Test, NothingAddedIsTheDigestOfNothing) {
    BackgroundSha256 hash;
    ASSERT_TRUE(hash.Add("x", 0));
    Sha256Digest digest;
    ASSERT_TRUE(hash.Finish(&digest));
    EXPECT_EQ(Hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace

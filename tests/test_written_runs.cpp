// The digests a verified write keeps: consecutive writes gather into runs of at most
// 2048 sectors, a run read back as written matches, and one read back with a sector
// changed names that sector wherever it lies (the run's first when more differ).

#include <gtest/gtest.h>

#include <vector>

#include "disk/written_runs.h"
#include "support/images.h"

namespace {

constexpr u32 BPS = 512;

TEST(WrittenRunsTest, GathersConsecutiveWritesIntoRunsOfAtMostRunSectors) {
    const std::vector<u8> data = PatternSectors(5000, 1);
    WrittenRuns runs(BPS);
    ASSERT_TRUE(runs.Usable());
    runs.Record(100, 10, data.data());
    runs.Record(110, 20, data.data() + 10 * BPS);
    runs.Record(200, 1, data.data());  // a gap starts a run
    runs.Record(10000, 5000, data.data());
    const std::vector<WrittenRuns::Run>& r = runs.Runs();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].first, 100u);
    EXPECT_EQ(r[0].count, 30u);
    EXPECT_EQ(r[1].first, 200u);
    EXPECT_EQ(r[1].count, 1u);
    EXPECT_EQ(r[2].first, 10000u);
    EXPECT_EQ(r[2].count, WrittenRuns::RUN_SECTORS);
    EXPECT_EQ(r[3].first, 10000u + WrittenRuns::RUN_SECTORS);
    EXPECT_EQ(r[4].count, 5000u - 2 * WrittenRuns::RUN_SECTORS);
    EXPECT_EQ(runs.Sectors(), 5031u);
}

class ChangedSector : public ::testing::TestWithParam<u32> {};

TEST_P(ChangedSector, IsNamedExactly) {
    const u32 offset = GetParam();
    std::vector<u8> data = PatternSectors(WrittenRuns::RUN_SECTORS, 2);
    WrittenRuns runs(BPS);
    runs.Record(7000, WrittenRuns::RUN_SECTORS, data.data());
    ASSERT_EQ(runs.Runs().size(), 1u);
    EXPECT_EQ(runs.Differs(0, data.data()), -1);
    data[static_cast<size_t>(offset) * BPS + 300] ^= 0x01;
    EXPECT_EQ(runs.Differs(0, data.data()), static_cast<i64>(7000 + offset));
    // A second changed sector: the run is named by its first.
    const u32 other = offset == 5 ? 6 : 5;
    data[static_cast<size_t>(other) * BPS] ^= 0x80;
    EXPECT_EQ(runs.Differs(0, data.data()), 7000);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ChangedSector,
                         ::testing::Values(0u, 1u, 2u, 5u, 1000u, 1024u, 2046u, 2047u));

TEST(WrittenRunsTest, SectorsSwappedWithinARunDoNotMatch) {
    std::vector<u8> data = PatternSectors(8, 3);
    WrittenRuns runs(BPS);
    runs.Record(0, 8, data.data());
    std::vector<u8> swapped = data;
    std::copy(data.begin() + 2 * BPS, data.begin() + 3 * BPS, swapped.begin() + 5 * BPS);
    std::copy(data.begin() + 5 * BPS, data.begin() + 6 * BPS, swapped.begin() + 2 * BPS);
    EXPECT_GE(runs.Differs(0, swapped.data()), 0);
}

}  // namespace

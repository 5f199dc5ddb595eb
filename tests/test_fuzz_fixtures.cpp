// Replays the fuzz harnesses' seed corpus (fuzz/corpus/<harness>/) and every saved
// crasher (fuzz/crashes/<harness>/) through the same harness bodies the libFuzzer
// build runs, so that an input that once broke the code keeps being tried.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/fuzz_targets.h"
#include "support/process.h"

// Names a harness in test output.
void PrintTo(const FuzzTarget& target, std::ostream* out) {
    *out << target.name;
}

namespace {

std::vector<std::filesystem::path> Inputs(const char* kind, const char* harness) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir =
        std::filesystem::path(VODRA_SOURCE_DIR) / "fuzz" / kind / harness;
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error))
        return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // Dot files (a README, a .gitkeep) describe the directory; they are no inputs.
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzFixtures : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzFixtures, EmptyInput) {
    EXPECT_EQ(GetParam().run(nullptr, 0), 0);
}

TEST_P(FuzzFixtures, SeedCorpus) {
    const FuzzTarget& target = GetParam();
    const std::vector<std::filesystem::path> seeds = Inputs("corpus", target.name);
    EXPECT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/" << target.name;
    for (const std::filesystem::path& seed : seeds) {
        const std::vector<u8> bytes = ReadBytes(seed.string());
        EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0) << seed.string();
    }
}

TEST_P(FuzzFixtures, SavedCrashers) {
    const FuzzTarget& target = GetParam();
    for (const std::filesystem::path& crasher : Inputs("crashes", target.name)) {
        const std::vector<u8> bytes = ReadBytes(crasher.string());
        EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0) << crasher.string();
    }
}

// The seeds fuzz/make_corpus.cpp writes (named, unlike the inputs libFuzzer adds
// under the SHA-1 of their bytes) are volumes the mount takes, so that fuzzing from
// them reaches the walk, the capture and the restore.
bool IsGeneratedSeed(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    return name.size() != 40 || !std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

TEST(FuzzSeeds, GeneratedDisksMount) {
    for (const char* harness : {"mount_walk", "krv_capture"}) {
        int generated = 0;
        for (const std::filesystem::path& seed : Inputs("corpus", harness)) {
            if (!IsGeneratedSeed(seed))
                continue;
            ++generated;
            const std::vector<u8> bytes = ReadBytes(seed.string());
            EXPECT_TRUE(FuzzInputMounts(bytes.data(), bytes.size(), CAPTURE_DISK_SECTORS))
                << seed.string();
        }
        EXPECT_GT(generated, 0) << harness;
    }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzFixtures, ::testing::ValuesIn(FUZZ_TARGETS),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

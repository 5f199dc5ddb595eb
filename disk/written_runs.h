// What a job wrote to a disk, kept as digests so that it can be read back and
// compared without a second copy of the data: consecutive writes are gathered into
// runs of up to RUN_SECTORS sectors. Each sector's bytes give a 64-bit XXH3 checksum,
// and each run keeps the 128-bit XXH3 digest of its sectors' checksums in order and,
// from the same checksums, a locator that names the one sector of the run that reads
// back changed: every byte is hashed once when written and once when read back. XXH3
// is no cryptographic digest: it finds what a disk or its path changes, at a small
// part of a read's cost; the checksum files that others check are SHA-256.
#pragma once

#include <array>
#include <vector>

#include "base/types.h"

class WrittenRuns {
  public:
    static constexpr u32 RUN_SECTORS = 2048;
    static constexpr u32 LOCATOR_BITS = 11;  // 2^11 = RUN_SECTORS

    explicit WrittenRuns(u32 bytesPerSector);
    ~WrittenRuns();
    WrittenRuns(const WrittenRuns&) = delete;
    WrittenRuns& operator=(const WrittenRuns&) = delete;

    // False for a sector size of 0 or without memory for the checksums of a run: what
    // was written is then not known, and nothing can be said to match it.
    bool Usable() const { return !broken_; }

    // Notes that count sectors from first now hold data (count x bytes per sector
    // bytes). Sectors are recorded once each: a job writes every sector once.
    void Record(u64 first, u32 count, const void* data);

    struct Run {
        u64 first;
        u32 count;
    };
    // The runs in the order written; the last one gathered is ended first.
    const std::vector<Run>& Runs();
    u64 Sectors() const { return sectors_; }

    // Compares run index with data, the run's sectors as read back: -1 when they
    // hold what was written, else the sector that differs (the run's first sector
    // when more than one does).
    i64 Differs(size_t index, const void* data);

  private:
    struct Summary {
        std::array<u64, 2> digest{};              // XXH3-128 of the checksums, low and high half
        u64 fold = 0;                             // XOR of the sectors' checksums
        std::array<u64, LOCATOR_BITS> locator{};  // the same over sectors with bit b set
    };
    // Appends the checksums of count sectors from data to words.
    void AddWords(const u8* data, u32 count, std::vector<u64>* words) const;
    // The digest of a run's checksums, and their fold and locator (only needed where
    // the digests differ, or to keep them).
    static std::array<u64, 2> DigestOf(const std::vector<u64>& words);
    static void Locate(const std::vector<u64>& words, Summary* summary);
    void EndRun();

    u32 bytesPerSector_;
    std::vector<u64> words_;      // the checksums of the run being gathered
    std::vector<u64> readWords_;  // those of the run being compared
    std::vector<Run> runs_;
    std::vector<Summary> summaries_;
    bool broken_ = false;
    bool open_ = false;  // the last run is still being gathered
    u64 sectors_ = 0;
};

#include "disk/written_runs.h"

#include <xxhash.h>

#include <algorithm>

namespace {

XXH3_state_t* State(void* p) {
    return static_cast<XXH3_state_t*>(p);
}

std::array<u64, 2> Halves(XXH128_hash_t hash) {
    return {hash.low64, hash.high64};
}

}  // namespace

WrittenRuns::WrittenRuns(u32 bytesPerSector) : bytesPerSector_(bytesPerSector) {
    run_ = XXH3_createState();
    broken_ = run_ == nullptr || bytesPerSector == 0;
}

WrittenRuns::~WrittenRuns() {
    XXH3_freeState(State(run_));
}

u64 WrittenRuns::SectorWord(const u8* data) const {
    // Only names a changed sector; whether anything changed is the run's digest.
    return XXH3_64bits(data, bytesPerSector_);
}

void WrittenRuns::AddSector(const u8* data, u32 offset, Summary* summary) const {
    // One sector changed alters the fold by some word w, and exactly the locator
    // words whose bit its offset has by w as well: together they spell the offset.
    const u64 word = SectorWord(data);
    summary->fold ^= word;
    for (u32 b = 0; b < LOCATOR_BITS; ++b) {
        if ((offset >> b) & 1u)
            summary->locator[b] ^= word;
    }
}

void WrittenRuns::Record(u64 first, u32 count, const void* data) {
    if (broken_)
        return;
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 i = 0; i < count;) {
        const u64 sector = first + i;
        if (open_ && (sector != runs_.back().first + runs_.back().count ||
                      runs_.back().count == RUN_SECTORS)) {
            EndRun();
        }
        if (!open_) {
            if (XXH3_128bits_reset(State(run_)) != XXH_OK) {
                broken_ = true;
                return;
            }
            runs_.push_back({sector, 0});
            current_ = Summary{};
            open_ = true;
        }
        const u32 n = std::min(count - i, RUN_SECTORS - runs_.back().count);
        const u8* at = bytes + static_cast<size_t>(i) * bytesPerSector_;
        if (XXH3_128bits_update(State(run_), at, static_cast<size_t>(n) * bytesPerSector_) !=
            XXH_OK) {
            broken_ = true;
            return;
        }
        for (u32 k = 0; k < n; ++k)
            AddSector(at + static_cast<size_t>(k) * bytesPerSector_, runs_.back().count + k,
                      &current_);
        runs_.back().count += n;
        sectors_ += n;
        i += n;
    }
}

void WrittenRuns::EndRun() {
    if (!open_)
        return;
    open_ = false;
    current_.digest = Halves(XXH3_128bits_digest(State(run_)));
    summaries_.push_back(current_);
}

const std::vector<WrittenRuns::Run>& WrittenRuns::Runs() {
    EndRun();
    return runs_;
}

i64 WrittenRuns::Differs(size_t index, const void* data) {
    EndRun();
    const Run& run = runs_.at(index);
    const Summary& meant = summaries_.at(index);
    const i64 whole = static_cast<i64>(run.first);
    if (broken_)
        return whole;
    Summary read;
    const u8* bytes = static_cast<const u8*>(data);
    read.digest = Halves(XXH3_128bits(bytes, static_cast<size_t>(run.count) * bytesPerSector_));
    if (read.digest == meant.digest)
        return -1;
    for (u32 i = 0; i < run.count; ++i)
        AddSector(bytes + static_cast<size_t>(i) * bytesPerSector_, i, &read);
    const u64 change = read.fold ^ meant.fold;
    if (change == 0)
        return whole;
    u32 offset = 0;
    for (u32 b = 0; b < LOCATOR_BITS; ++b) {
        const u64 bit = read.locator[b] ^ meant.locator[b];
        if (bit == change)
            offset |= 1u << b;
        else if (bit != 0)
            return whole;  // more than one sector differs
    }
    return offset < run.count ? whole + offset : whole;
}

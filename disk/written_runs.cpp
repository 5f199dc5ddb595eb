/*
 * Hashes written sectors into one summary per run and later checks read-back data against it.
 * Record appends sector checksums to words_ and extends the last entry of runs_; EndRun turns
 * those checksums into the matching entry of summaries_. Runs and Differs both call EndRun first,
 * so the two vectors line up by index, and a Record after either call starts a new run even when
 * its sectors follow on.
 */
#include "disk/written_runs.h"

#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The library's XXH3 for the widest vector unit the processor has (AVX2, AVX-512),
// chosen when first called; the plain entry points keep to SSE2. The same digests.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <new>

WrittenRuns::WrittenRuns(u32 bytesPerSector) : bytesPerSector_(bytesPerSector) {
    broken_ = bytesPerSector == 0;
    try {
        words_.reserve(RUN_SECTORS);
        readWords_.reserve(RUN_SECTORS);
    } catch (const std::bad_alloc&) {
        broken_ = true;
    }
}

WrittenRuns::~WrittenRuns() = default;

void WrittenRuns::AddWords(const u8* data, u32 count, std::vector<u64>* words) const {
    for (u32 k = 0; k < count; ++k)
        words->push_back(
            XXH3_64bits(data + static_cast<size_t>(k) * bytesPerSector_, bytesPerSector_));
}

std::array<u64, 2> WrittenRuns::DigestOf(const std::vector<u64>& words) {
    const XXH128_hash_t digest = XXH3_128bits(words.data(), words.size() * sizeof(u64));
    return {digest.low64, digest.high64};
}

void WrittenRuns::Locate(const std::vector<u64>& words, Summary* summary) {
    // One sector changed alters the fold by some word w, and exactly the locator
    // words whose bit its offset has by w as well: together they spell the offset.
    for (u32 offset = 0; offset < words.size(); ++offset) {
        const u64 word = words[offset];
        summary->fold ^= word;
        for (u32 b = 0; b < LOCATOR_BITS; ++b) {
            if ((offset >> b) & 1u)
                summary->locator[b] ^= word;
        }
    }
}

void WrittenRuns::Record(u64 first, u32 count, const void* data) {
    if (broken_)
        return;
    const u8* bytes = static_cast<const u8*>(data);
    // One call may span several runs: with none open, 3000 sectors from 100 give a run of 2048 at
    // 100 and one of 952 at 2148.
    for (u32 i = 0; i < count;) {
        const u64 sector = first + i;
        if (open_ && (sector != runs_.back().first + runs_.back().count ||
                      runs_.back().count == RUN_SECTORS)) {
            EndRun();
        }
        if (!open_) {
            runs_.push_back({sector, 0});
            // Clearing keeps the capacity reserved in the constructor, which a full run just
            // fills.
            words_.clear();
            open_ = true;
        }
        const u32 n = std::min(count - i, RUN_SECTORS - runs_.back().count);
        AddWords(bytes + static_cast<size_t>(i) * bytesPerSector_, n, &words_);
        runs_.back().count += n;
        sectors_ += n;
        i += n;
    }
}

void WrittenRuns::EndRun() {
    if (!open_)
        return;
    open_ = false;
    Summary summary;
    summary.digest = DigestOf(words_);
    Locate(words_, &summary);
    summaries_.push_back(summary);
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
    readWords_.clear();
    AddWords(static_cast<const u8*>(data), run.count, &readWords_);
    Summary read;
    read.digest = DigestOf(readWords_);
    if (read.digest == meant.digest)
        return -1;
    Locate(readWords_, &read);
    const u64 change = read.fold ^ meant.fold;
    // The digest depends on order but XOR does not: two swapped sectors change the digest and
    // leave the fold as it was, so no offset can be told.
    if (change == 0)
        return whole;
    // If only offset 5 (binary 101) changed, locator words 0 and 2 differ by change and the rest
    // by 0, giving 1 + 4 = 5.
    u32 offset = 0;
    for (u32 b = 0; b < LOCATOR_BITS; ++b) {
        const u64 bit = read.locator[b] ^ meant.locator[b];
        if (bit == change)
            offset |= 1u << b;
        else if (bit != 0)
            return whole;  // more than one sector differs
    }
    // Several changed sectors can by chance spell an offset past the end of a short run.
    return offset < run.count ? whole + offset : whole;
}

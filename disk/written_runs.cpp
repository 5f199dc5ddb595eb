#include "disk/written_runs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

EVP_MD_CTX* Ctx(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

WrittenRuns::WrittenRuns(u32 bytesPerSector) : bytesPerSector_(bytesPerSector) {
    // Fetched once: an implicit fetch at every sector's digest would cost more than
    // the digest.
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    run_ = EVP_MD_CTX_new();
    broken_ = md_ == nullptr || run_ == nullptr || bytesPerSector == 0;
}

WrittenRuns::~WrittenRuns() {
    EVP_MD_CTX_free(Ctx(run_));
    EVP_MD_free(static_cast<EVP_MD*>(md_));
}

u64 WrittenRuns::SectorWord(const u8* data) const {
    // Only names a changed sector; whether anything changed is the run's SHA-256.
    u64 h = 0x6A09E667F3BCC908u ^ bytesPerSector_;
    u32 i = 0;
    for (; i + sizeof(u64) <= bytesPerSector_; i += sizeof(u64)) {
        u64 w = 0;
        std::memcpy(&w, data + i, sizeof w);
        h = (h ^ w) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
    }
    for (; i < bytesPerSector_; ++i) h = (h ^ data[i]) * 0x100000001B3u;
    h ^= h >> 32;
    return h * 0xD6E8FEB86659FD93u;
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
            if (EVP_DigestInit_ex2(Ctx(run_), static_cast<const EVP_MD*>(md_), nullptr) != 1) {
                broken_ = true;
                return;
            }
            runs_.push_back({sector, 0});
            current_ = Summary{};
            open_ = true;
        }
        const u32 n = std::min(count - i, RUN_SECTORS - runs_.back().count);
        const u8* at = bytes + static_cast<size_t>(i) * bytesPerSector_;
        if (EVP_DigestUpdate(Ctx(run_), at, static_cast<size_t>(n) * bytesPerSector_) != 1) {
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
    unsigned length = 0;
    if (EVP_DigestFinal_ex(Ctx(run_), current_.digest.data(), &length) != 1 ||
        length != current_.digest.size()) {
        broken_ = true;
    }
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
    EVP_MD_CTX* hasher = EVP_MD_CTX_new();
    Summary read;
    const u8* bytes = static_cast<const u8*>(data);
    unsigned length = 0;
    const bool ok =
        hasher != nullptr &&
        EVP_DigestInit_ex2(hasher, static_cast<const EVP_MD*>(md_), nullptr) == 1 &&
        EVP_DigestUpdate(hasher, bytes, static_cast<size_t>(run.count) * bytesPerSector_) == 1 &&
        EVP_DigestFinal_ex(hasher, read.digest.data(), &length) == 1;
    EVP_MD_CTX_free(hasher);
    if (!ok)
        return whole;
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

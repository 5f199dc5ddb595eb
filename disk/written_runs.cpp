#include "disk/written_runs.h"

#include <openssl/evp.h>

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
    sector_ = EVP_MD_CTX_new();
    run_ = EVP_MD_CTX_new();
    broken_ = md_ == nullptr || sector_ == nullptr || run_ == nullptr || bytesPerSector == 0;
}

WrittenRuns::~WrittenRuns() {
    EVP_MD_CTX_free(Ctx(sector_));
    EVP_MD_CTX_free(Ctx(run_));
    EVP_MD_free(static_cast<EVP_MD*>(md_));
}

bool WrittenRuns::AddSector(const u8* data, u32 offset, Summary* summary, void* hasher) {
    const EVP_MD* md = static_cast<const EVP_MD*>(md_);
    u8 digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestInit_ex2(Ctx(sector_), md, nullptr) != 1 ||
        EVP_DigestUpdate(Ctx(sector_), data, bytesPerSector_) != 1 ||
        EVP_DigestFinal_ex(Ctx(sector_), digest, &length) != 1 || length < sizeof(u64) ||
        EVP_DigestUpdate(Ctx(hasher), digest, length) != 1) {
        return false;
    }
    // One sector changed alters the fold by some word w, and exactly the locator
    // words whose bit its offset has by w as well: together they spell the offset.
    u64 word = 0;
    std::memcpy(&word, digest, sizeof word);
    summary->fold ^= word;
    for (u32 b = 0; b < LOCATOR_BITS; ++b) {
        if ((offset >> b) & 1u)
            summary->locator[b] ^= word;
    }
    return true;
}

void WrittenRuns::Record(u64 first, u32 count, const void* data) {
    if (broken_)
        return;
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 i = 0; i < count; ++i) {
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
        if (!AddSector(bytes + static_cast<size_t>(i) * bytesPerSector_, runs_.back().count,
                       &current_, run_)) {
            broken_ = true;
            return;
        }
        ++runs_.back().count;
        ++sectors_;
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
    bool ok = hasher != nullptr &&
              EVP_DigestInit_ex2(hasher, static_cast<const EVP_MD*>(md_), nullptr) == 1;
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 i = 0; ok && i < run.count; ++i)
        ok = AddSector(bytes + static_cast<size_t>(i) * bytesPerSector_, i, &read, hasher);
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(hasher, read.digest.data(), &length) == 1;
    EVP_MD_CTX_free(hasher);
    if (!ok)
        return whole;
    if (read.digest == meant.digest)
        return -1;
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

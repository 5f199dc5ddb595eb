/*
 * Wraps an inner block device and, where the shared fault settings say so, fails a call, drops a
 * write or alters its data, counting what happened in the shared log. The settings are consulted
 * afresh on each call, so a change to them takes effect at the next one. A write is tested for the
 * failing sector first, then for the crash point, then for the sector to change. When a change is
 * to stay hidden, Write keeps the intended bytes in cached_, Read lays them over what the inner
 * device returned, and DropCache or a later unaltered write over that sector removes them.
 */
#include "disk/fault_block_device.h"

#include <cstring>
#include <vector>

namespace {

// The sign is tested before the cast, so a setting of -1 matches no transfer. The range is half
// open: first 10 and count 4 cover sectors 10 to 13, not 14.
bool Covers(i64 sector, u64 first, u32 count) {
    return sector >= 0 && static_cast<u64>(sector) >= first &&
           static_cast<u64>(sector) < first + count;
}

}  // namespace

u32 FaultBlockDevice::Geometry(BlockGeometry* geometry) {
    const bool first = !askedGeometry_;
    askedGeometry_ = true;
    if (faults_->failGeometry || (first && faults_->failFirstGeometry))
        return faults_->geometryError;
    const u32 error = inner_->Geometry(geometry);
    if (error == 0)
        bytesPerSector_ = geometry->bytesPerSector;
    return error;
}

u32 FaultBlockDevice::Read(u64 first, u32 count, void* buffer) {
    ++log_->reads;
    if (Covers(faults_->failReadAt, first, count)) {
        ++log_->failedReads;
        // Sectors ahead of the failing one: with failReadAt 12 and first 10, two are moved. The
        // inner result is ignored, since the call reports the configured error either way.
        const u32 before = static_cast<u32>(static_cast<u64>(faults_->failReadAt) - first);
        if (faults_->shortTransfer && before > 0)
            inner_->Read(first, before, buffer);
        return faults_->error;
    }
    if (u32 error = inner_->Read(first, count, buffer); error != 0)
        return error;
    for (const auto& [sector, bytes] : cached_) {
        if (Covers(static_cast<i64>(sector), first, count))
            std::memcpy(static_cast<u8*>(buffer) + (sector - first) * bytes.size(), bytes.data(),
                        bytes.size());
    }
    return 0;
}

u32 FaultBlockDevice::Write(u64 first, u32 count, const void* buffer) {
    if (Covers(faults_->failWriteAt, first, count)) {
        // Counted even when this write is let through, so that failWriteOccurrence 1 fails the
        // second covering write.
        const int occurrence = log_->coveringWrites++;
        if (faults_->failWriteOccurrence < 0 || occurrence == faults_->failWriteOccurrence) {
            ++log_->failedWrites;
            const u32 before = static_cast<u32>(static_cast<u64>(faults_->failWriteAt) - first);
            // A short write that lands counts in writes too, and so brings the crash point nearer.
            if (faults_->shortTransfer && before > 0 && inner_->Write(first, before, buffer) == 0)
                ++log_->writes;
            return faults_->error;
        }
    }
    // A setting of 0 drops writes from the start. The caller is told 0, as if the data had landed.
    if (faults_->crashAfterWrites >= 0 && log_->writes >= faults_->crashAfterWrites) {
        ++log_->droppedWrites;
        return 0;
    }
    bool change = false;
    if (Covers(faults_->changeSector, first, count)) {
        const int occurrence = log_->changeCovering++;
        change = faults_->changeOccurrence < 0 || occurrence == faults_->changeOccurrence;
    }
    if (change && bytesPerSector_ == 0) {
        // Asks the inner device directly, so that the geometry faults and askedGeometry_ stay out
        // of it.
        BlockGeometry geometry;
        if (inner_->Geometry(&geometry) == 0)
            bytesPerSector_ = geometry.bytesPerSector;
    }
    if (change && bytesPerSector_ != 0) {
        const size_t bytes = static_cast<size_t>(count) * bytesPerSector_;
        std::vector<u8> changed(static_cast<const u8*>(buffer),
                                static_cast<const u8*>(buffer) + bytes);
        const size_t at =
            static_cast<size_t>(static_cast<u64>(faults_->changeSector) - first) * bytesPerSector_;
        if (faults_->cacheHidesChange) {
            // Must come before the inversion below, because the cache is to hold the bytes as the
            // caller meant them.
            cached_[static_cast<u64>(faults_->changeSector)].assign(
                changed.begin() + static_cast<long>(at),
                changed.begin() + static_cast<long>(at + bytesPerSector_));
        }
        changed[at] ^= 0xFF;
        ++log_->changedWrites;
        const u32 error = inner_->Write(first, count, changed.data());
        if (error == 0)
            ++log_->writes;
        return error;
    }
    // A write that lands as it was meant puts the cache and the medium in agreement.
    if (!cached_.empty() && bytesPerSector_ != 0) {
        // erase returns the next entry, so the iterator advances exactly once on either branch.
        for (auto it = cached_.begin(); it != cached_.end();)
            it = Covers(static_cast<i64>(it->first), first, count) ? cached_.erase(it) : ++it;
    }
    const u32 error = inner_->Write(first, count, buffer);
    if (error == 0)
        ++log_->writes;
    return error;
}

u32 FaultBlockDevice::Flush() {
    ++log_->flushes;
    if (faults_->failFlush)
        return faults_->flushError;
    return inner_->Flush();
}

u32 FaultBlockDevice::DropCache() {
    ++log_->cacheDrops;
    cached_.clear();
    return inner_->DropCache();
}

u32 FaultBlockDevice::Close() {
    if (faults_->failClose)
        return faults_->closeError;
    return inner_->Close();
}

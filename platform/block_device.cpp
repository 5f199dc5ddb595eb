#include "platform/block_device.h"

#include <algorithm>
#include <cstring>
#include <new>

bool MemoryBlockDevice::Range(u64 first, u32 count, u64* offset, u64* length) const {
    if (first + count > geometry_.totalSectors)
        return false;
    *offset = first * geometry_.bytesPerSector;
    *length = static_cast<u64>(count) * geometry_.bytesPerSector;
    return *offset + *length <= bytes_->size();
}

u32 MemoryBlockDevice::Geometry(BlockGeometry* geometry) {
    *geometry = geometry_;
    return 0;
}

u32 MemoryBlockDevice::Read(u64 first, u32 count, void* buffer) {
    u64 offset = 0, length = 0;
    if (!Range(first, count, &offset, &length))
        return ERROR_SECTOR_NOT_FOUND;
    if (length > 0)
        std::memcpy(buffer, bytes_->data() + offset, length);
    return 0;
}

u32 MemoryBlockDevice::Write(u64 first, u32 count, const void* buffer) {
    u64 offset = 0, length = 0;
    if (!Range(first, count, &offset, &length))
        return ERROR_SECTOR_NOT_FOUND;
    if (length > 0)
        std::memcpy(bytes_->data() + offset, buffer, length);
    return 0;
}

WriteRunsDevice::WriteRunsDevice(std::unique_ptr<BlockDevice> inner, size_t runBytes)
    : inner_(std::move(inner)), runBytes_(runBytes) {}

namespace {

// Asks inner for the geometry a wrapper measures its sectors in, once: 0 when
// *settled, else the error.
u32 SettleGeometry(BlockDevice& inner, bool* settled, BlockGeometry* geometry) {
    if (*settled)
        return 0;
    if (u32 error = inner.Geometry(geometry); error != 0)
        return error;
    if (geometry->bytesPerSector == 0)
        return ERROR_INVALID_PARAMETER;
    *settled = true;
    return 0;
}

}  // namespace

u32 WriteRunsDevice::Settle() {
    return SettleGeometry(*inner_, &settled_, &geometry_);
}

u32 WriteRunsDevice::PutRun() {
    if (runSectors_ == 0)
        return 0;
    const u32 error = inner_->Write(runFirst_, runSectors_, run_.data());
    runSectors_ = 0;
    if (error != 0)
        failed_ = error;
    return error;
}

u32 WriteRunsDevice::Read(u64 first, u32 count, void* buffer) {
    if (u32 error = inner_->Read(first, count, buffer); error != 0)
        return error;
    // The part of the gathered run that the read covers comes from the run.
    if (runSectors_ == 0 || !settled_)
        return 0;
    const u64 from = std::max(first, runFirst_);
    const u64 to = std::min(first + count, runFirst_ + runSectors_);
    if (from < to) {
        const u64 bps = geometry_.bytesPerSector;
        std::memcpy(static_cast<u8*>(buffer) + (from - first) * bps,
                    run_.data() + (from - runFirst_) * bps, (to - from) * bps);
    }
    return 0;
}

u32 WriteRunsDevice::Write(u64 first, u32 count, const void* buffer) {
    if (failed_ != 0)
        return failed_;
    if (u32 error = Settle(); error != 0)
        return inner_->Write(first, count, buffer);
    // A disk never grows: a write past its end fails now, not when its run goes out.
    if (first + count > geometry_.totalSectors)
        return ERROR_SECTOR_NOT_FOUND;
    const u64 bps = geometry_.bytesPerSector;
    const u64 runCapacity = runBytes_ / bps;
    // A long write ends the run before it too, and goes out from the caller's
    // buffer: a copy that writes in long pieces behind a short first one is not
    // copied once more into runs.
    if (runSectors_ > 0 && (first != runFirst_ + runSectors_ || count >= runCapacity)) {
        if (u32 error = PutRun(); error != 0)
            return error;
    }
    if (runSectors_ == 0 && count >= runCapacity)
        return inner_->Write(first, count, buffer);
    if (runSectors_ == 0)
        runFirst_ = first;
    run_.resize(static_cast<size_t>(runCapacity * bps));
    const u8* data = static_cast<const u8*>(buffer);
    u32 done = 0;
    while (done < count) {
        const u32 n = static_cast<u32>(std::min<u64>(runCapacity - runSectors_, count - done));
        std::memcpy(run_.data() + runSectors_ * bps, data + done * bps, n * bps);
        runSectors_ += n;
        done += n;
        if (runSectors_ == runCapacity) {
            const u64 next = runFirst_ + runSectors_;
            if (u32 error = PutRun(); error != 0)
                return error;
            runFirst_ = next;
        }
    }
    return 0;
}

u32 WriteRunsDevice::Flush() {
    if (failed_ != 0)
        return failed_;
    if (u32 error = PutRun(); error != 0)
        return error;
    return inner_->Flush();
}

u32 WriteRunsDevice::DropCache() {
    if (u32 error = Flush(); error != 0)
        return error;
    return inner_->DropCache();
}

u32 WriteRunsDevice::Close() {
    if (u32 error = Flush(); error != 0)
        return error;
    return inner_->Close();
}

u32 CopyOnWriteDevice::Settle() {
    return SettleGeometry(*inner_, &settled_, &geometry_);
}

u32 CopyOnWriteDevice::Read(u64 first, u32 count, void* buffer) {
    if (u32 error = inner_->Read(first, count, buffer); error != 0)
        return error;
    if (sectors_.empty())
        return 0;
    if (u32 error = Settle(); error != 0)
        return error;
    const u64 bps = geometry_.bytesPerSector;
    for (auto it = sectors_.lower_bound(first); it != sectors_.end() && it->first < first + count;
         ++it) {
        std::memcpy(static_cast<u8*>(buffer) + (it->first - first) * bps, it->second.get(), bps);
    }
    return 0;
}

u32 CopyOnWriteDevice::Write(u64 first, u32 count, const void* buffer) {
    if (u32 error = Settle(); error != 0)
        return error;
    // The disk never grows, in the overlay as on the medium.
    if (first + count > geometry_.totalSectors)
        return ERROR_SECTOR_NOT_FOUND;
    const u64 bps = geometry_.bytesPerSector;
    // Every sector is obtained before any is changed, so that a failed write leaves
    // the view as it was.
    std::vector<std::unique_ptr<u8[]>> fresh;
    for (u32 k = 0; k < count; ++k) {
        if (sectors_.count(first + k) != 0)
            continue;
        std::unique_ptr<u8[]> sector(new (std::nothrow) u8[bps]);
        if (sector == nullptr)
            return ERROR_GEN_FAILURE;
        fresh.push_back(std::move(sector));
    }
    const u8* data = static_cast<const u8*>(buffer);
    size_t next = 0;
    for (u32 k = 0; k < count; ++k) {
        std::unique_ptr<u8[]>& slot = sectors_[first + k];
        if (slot == nullptr)
            slot = std::move(fresh[next++]);
        std::memcpy(slot.get(), data + k * bps, bps);
    }
    return 0;
}

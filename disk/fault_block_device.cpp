#include "disk/fault_block_device.h"

#include <cstring>
#include <vector>

namespace {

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
        const u32 before = static_cast<u32>(static_cast<u64>(faults_->failReadAt) - first);
        if (faults_->shortTransfer && before > 0)
            inner_->Read(first, before, buffer);
        return faults_->error;
    }
    return inner_->Read(first, count, buffer);
}

u32 FaultBlockDevice::Write(u64 first, u32 count, const void* buffer) {
    if (Covers(faults_->failWriteAt, first, count)) {
        const int occurrence = log_->coveringWrites++;
        if (faults_->failWriteOccurrence < 0 || occurrence == faults_->failWriteOccurrence) {
            ++log_->failedWrites;
            const u32 before = static_cast<u32>(static_cast<u64>(faults_->failWriteAt) - first);
            if (faults_->shortTransfer && before > 0 && inner_->Write(first, before, buffer) == 0)
                ++log_->writes;
            return faults_->error;
        }
    }
    if (faults_->crashAfterWrites >= 0 && log_->writes >= faults_->crashAfterWrites) {
        ++log_->droppedWrites;
        return 0;
    }
    if (Covers(faults_->changeSector, first, count) && bytesPerSector_ == 0) {
        BlockGeometry geometry;
        if (inner_->Geometry(&geometry) == 0)
            bytesPerSector_ = geometry.bytesPerSector;
    }
    if (Covers(faults_->changeSector, first, count) && bytesPerSector_ != 0) {
        const size_t bytes = static_cast<size_t>(count) * bytesPerSector_;
        std::vector<u8> changed(static_cast<const u8*>(buffer),
                                static_cast<const u8*>(buffer) + bytes);
        changed[static_cast<size_t>(static_cast<u64>(faults_->changeSector) - first) *
                bytesPerSector_] ^= 0xFF;
        ++log_->changedWrites;
        const u32 error = inner_->Write(first, count, changed.data());
        if (error == 0)
            ++log_->writes;
        return error;
    }
    const u32 error = inner_->Write(first, count, buffer);
    if (error == 0)
        ++log_->writes;
    return error;
}

u32 FaultBlockDevice::Flush() {
    if (faults_->failFlush)
        return faults_->flushError;
    return inner_->Flush();
}

u32 FaultBlockDevice::Close() {
    if (faults_->failClose)
        return faults_->closeError;
    return inner_->Close();
}

#include "restore/target_writes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "format/mbr.h"
#include "platform/host.h"
#include "platform/interrupts.h"

TargetWriter::TargetWriter(DiskDevice& device, Reporter& reporter, const JobOptions& options,
                           Stops stops)
    : device_(device),
      reporter_(reporter),
      deviceNumber_(options.deviceNumber),
      stops_(stops),
      bytesPerSector_(device.dwBytesPerSector),
      bootSectors_(
          bytesPerSector_ >= MBR_SIZE ? 1 : (MBR_SIZE + bytesPerSector_ - 1) / bytesPerSector_) {
    if (options.verify)
        runs_ = std::make_unique<WrittenRuns>(bytesPerSector_);
}

bool TargetWriter::PutBootBlock(const u8* block) {
    const u32 bytes = bootSectors_ * bytesPerSector_;
    return device_.WriteSectors(0, bootSectors_, block, bytes) && device_.Flush();
}

bool TargetWriter::Begin() {
    std::vector<u8> block(static_cast<size_t>(bootSectors_) * bytesPerSector_);
    if (!device_.ReadSectors(0, bootSectors_, block.data(), static_cast<u32>(block.size())))
        return false;
    StoreLe16(block.data() + MBR_SIGNATURE, 0);
    return PutBootBlock(block.data());
}

bool TargetWriter::Write(u32 first, u32 count, const void* data, u32 size) {
    if (!device_.WriteSectors(first, count, data, size))
        return false;
    if (runs_)
        runs_->Record(first, count, data);
    return true;
}

bool TargetWriter::Finish(const void* bootBlock) {
    if (!device_.Flush())
        return false;
    const u8* block = static_cast<const u8*>(bootBlock);
    bootBlock_.assign(block, block + static_cast<size_t>(bootSectors_) * bytesPerSector_);
    if (!PutBootBlock(bootBlock_.data()))
        return false;
    if (runs_)
        runs_->Record(0, bootSectors_, bootBlock_.data());
    return true;
}

int TargetWriter::Stop(TextId message, unsigned long sector) {
    reporter_.Send(stops_.channel, message, sector);
    if (message == TextId::OperationInterrupted || message == TextId::VerifyFailed)
        reporter_.Send(stops_.channel, TextId::NoUsableVolume, static_cast<int>(deviceNumber_));
    return stops_.failure;
}

int TargetWriter::Abandon(TextId message) {
    reporter_.Error(message);
    reporter_.Send(stops_.channel, TextId::NoUsableVolume, static_cast<int>(deviceNumber_));
    return stops_.failure;
}

int TargetWriter::VerifyPhase() {
    if (!runs_)
        return 0;
    u64 changed = 0;
    switch (Verify(&changed)) {
        case Check::Same:
            return 0;
        case Check::Interrupted:
            MarkHalfWritten();
            return Stop(TextId::OperationInterrupted);
        case Check::Differs:
            break;
    }
    MarkHalfWritten();
    return Stop(TextId::VerifyFailed, static_cast<unsigned long>(changed));
}

TargetWriter::Check TargetWriter::Verify(u64* sector) {
    *sector = 0;
    reporter_.Status(TextId::VerifyingTarget);
    if (!runs_->Usable() || !device_.DropCache())
        return Check::Differs;
    const std::vector<WrittenRuns::Run>& runs = runs_->Runs();
    // A buffer for the longest run: a small write is read back without a megabyte.
    u32 longest = 1;
    for (const WrittenRuns::Run& run : runs) longest = std::max(longest, run.count);
    std::unique_ptr<u8[]> buffer(new (std::nothrow)
                                     u8[static_cast<size_t>(longest) * bytesPerSector_]);
    if (!buffer)
        return Check::Differs;
    ProgressMeter progress(reporter_, runs_->Sectors());
    for (size_t i = 0; i < runs.size(); ++i) {
        if (Host().interrupts.Signal() != 0)
            return Check::Interrupted;
        const WrittenRuns::Run& run = runs[i];
        *sector = run.first;
        const u32 bytes = run.count * bytesPerSector_;
        if (!device_.ReadSectors(static_cast<u32>(run.first), run.count, buffer.get(), bytes))
            return Check::Differs;
        if (i64 changed = runs_->Differs(i, buffer.get()); changed >= 0) {
            *sector = static_cast<u64>(changed);
            return Check::Differs;
        }
        progress.Advance(run.count);
    }
    reporter_.ProgressLine(TextId::ProgressLineWipe);
    return Check::Same;
}

bool TargetWriter::MarkHalfWritten() {
    if (bootBlock_.empty())
        return true;  // the boot block never got its signature back
    StoreLe16(bootBlock_.data() + MBR_SIGNATURE, 0);
    return PutBootBlock(bootBlock_.data());
}

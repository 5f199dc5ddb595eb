#include "restore/target_writes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "format/mbr.h"
#include "platform/host.h"
#include "platform/interrupts.h"

namespace {

// With delta, the medium is read for comparison in slices of this much at most.
constexpr u32 DELTA_SLICE_BYTES = 1u << 20;

bool Signed(const std::vector<u8>& block) {
    return block.size() >= MBR_SIZE &&
           LoadLe16(block.data() + MBR_SIGNATURE) == MBR_SIGNATURE_VALUE;
}

}  // namespace

TargetWriter::TargetWriter(DiskDevice& device, Reporter& reporter, const JobOptions& options,
                           Stops stops)
    : device_(device),
      reporter_(reporter),
      deviceNumber_(options.deviceNumber),
      stops_(stops),
      bytesPerSector_(device.dwBytesPerSector),
      bootSectors_(
          bytesPerSector_ >= MBR_SIZE ? 1 : (MBR_SIZE + bytesPerSector_ - 1) / bytesPerSector_),
      delta_(false) {
    if (options.verify)
        runs_ = std::make_unique<WrittenRuns>(bytesPerSector_);
    delta_ = options.delta;
}

bool TargetWriter::PutBootBlock(const u8* block) {
    const u32 bytes = bootSectors_ * bytesPerSector_;
    changed_ = true;
    return device_.WriteSectors(0, bootSectors_, block, bytes) && device_.Flush();
}

bool TargetWriter::Begin() {
    // A delta compares with what the medium holds, never with the host's memory of
    // the disk; where the host cannot promise that, every sector is written.
    if (delta_ && !device_.DropCache())
        delta_ = false;
    std::vector<u8> block(static_cast<size_t>(bootSectors_) * bytesPerSector_);
    if (!device_.ReadSectors(0, bootSectors_, block.data(), static_cast<u32>(block.size())))
        return false;
    if (delta_)
        diskBoot_ = block;
    StoreLe16(block.data() + MBR_SIGNATURE, 0);
    if (!delta_)
        return PutBootBlock(block.data());
    // The signature need only be off before the first other sector changes: until then
    // the disk is the one it was, whole. A disk on which nothing else changes keeps it
    // all through, and its boot block, if that changes, goes down in one write of one
    // sector, which lands whole or not at all. A boot block of several sectors is no
    // such write (and the flat write may complete it from the disk), so it loses its
    // signature here, as without delta.
    unsignedBoot_ = std::move(block);
    return bootSectors_ == 1 || TakeSignatureOff();
}

bool TargetWriter::TakeSignatureOff() {
    if (diskBoot_ == unsignedBoot_)
        return true;
    if (!PutBootBlock(unsignedBoot_.data()))
        return false;
    diskBoot_ = unsignedBoot_;
    return true;
}

bool TargetWriter::Write(u32 first, u32 count, const void* data, u32 size) {
    if (delta_) {
        if (static_cast<u64>(count) * bytesPerSector_ > size ||
            !WriteDifferences(first, count, static_cast<const u8*>(data)))
            return false;
    } else if (!device_.WriteSectors(first, count, data, size)) {
        return false;
    }
    // With delta too, every sector the job meant to write is read back: the sectors
    // left alone must hold what was meant as well.
    if (runs_)
        runs_->Record(first, count, data);
    return true;
}

bool TargetWriter::WriteDifferences(u32 first, u32 count, const u8* data) {
    for (u32 done = 0; done < count;) {
        const u32 at = first + done;
        if (!Holds(at))
            Hold(at, count - done);
        const u8* part = data + static_cast<size_t>(done) * bytesPerSector_;
        u32 n = std::min(count - done, SliceSectors());
        u8* held = nullptr;  // a slice that cannot be read is written whole
        if (Holds(at)) {
            n = std::min(count - done, heldFirst_ + heldCount_ - at);
            held = held_.get() + static_cast<size_t>(at - heldFirst_) * bytesPerSector_;
        }
        if (!WriteChangedRuns(at, n, part, held))
            return false;
        done += n;
    }
    return true;
}

u32 TargetWriter::SliceSectors() const {
    return std::max(1u, DELTA_SLICE_BYTES / bytesPerSector_);
}

bool TargetWriter::Holds(u32 sector) const {
    return heldCount_ != 0 && sector >= heldFirst_ && sector - heldFirst_ < heldCount_;
}

void TargetWriter::Hold(u32 at, u32 wanted) {
    heldCount_ = 0;
    const u32 slice = SliceSectors();
    if (!held_)
        held_.reset(new (std::nothrow) u8[static_cast<size_t>(slice) * bytesPerSector_]);
    if (!held_ || at >= device_.deviceSectors)
        return;
    // A whole slice from at, so that the small writes of a job that follow each other
    // are compared with one read; where that cannot be read, only what is wanted now.
    u32 n = std::min(slice, device_.deviceSectors - at);
    if (!device_.ReadSectors(at, n, held_.get(), n * bytesPerSector_)) {
        n = std::min(n, wanted);
        if (!device_.ReadSectors(at, n, held_.get(), n * bytesPerSector_))
            return;
    }
    heldFirst_ = at;
    heldCount_ = n;
}

bool TargetWriter::WriteChangedRuns(u32 first, u32 count, const u8* data, u8* held) {
    const size_t bps = bytesPerSector_;
    auto same = [&](u32 k) {
        return held != nullptr && std::memcmp(data + k * bps, held + k * bps, bps) == 0;
    };
    for (u32 k = 0; k < count;) {
        if (same(k)) {
            ++k;
            continue;
        }
        u32 end = k + 1;
        while (end < count && !same(end)) ++end;
        const size_t bytes = (end - k) * bps;
        if (!TakeSignatureOff() ||
            !device_.WriteSectors(first + k, end - k, data + k * bps, static_cast<u32>(bytes)))
            return false;
        changed_ = true;
        // What is held stays what the medium holds.
        if (held != nullptr)
            std::memcpy(held + k * bps, data + k * bps, bytes);
        k = end;
    }
    return true;
}

bool TargetWriter::Finish(const void* bootBlock) {
    if (!device_.Flush())
        return false;
    const u8* block = static_cast<const u8*>(bootBlock);
    bootBlock_.assign(block, block + static_cast<size_t>(bootSectors_) * bytesPerSector_);
    // With delta a boot block the medium holds already is not written again (nothing
    // else changed, or it carries no signature); otherwise it goes last, as ever.
    if (!(delta_ && bootBlock_ == diskBoot_)) {
        if (!PutBootBlock(bootBlock_.data()))
            return false;
        diskBoot_ = bootBlock_;
    }
    if (runs_)
        runs_->Record(0, bootSectors_, bootBlock_.data());
    return true;
}

int TargetWriter::Stop(TextId message, unsigned long sector) {
    reporter_.Send(stops_.channel, message, sector);
    // A delta that has changed nothing yet left the disk as it was, signature and all.
    const bool asItWas = delta_ && !changed_ && Signed(diskBoot_);
    if ((message == TextId::OperationInterrupted || message == TextId::VerifyFailed) && !asItWas)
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
    reporter_.EnterPhase(JobPhase::Verify);
    u64 changed = 0;
    const Check check = Verify(&changed);
    if (RunFacts* facts = reporter_.Facts(); facts != nullptr && check != Check::Interrupted)
        facts->verify = check == Check::Same ? VerifyOutcome::Passed : VerifyOutcome::Failed;
    switch (check) {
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

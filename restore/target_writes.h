// Writing a whole disk in the order that never leaves half a volume behind a boot
// signature: first the disk's boot block loses its signature (the rest of it as it
// was) and that reaches the medium; then every other sector is written and flushed;
// the boot block with its final contents goes last and is flushed. A crash at any
// point leaves the disk as it was, the whole result, or a disk that no BIOS boots
// and no kernel reads as partitioned. With verification, what was written is read
// back from the medium afterwards and compared with digests kept while writing.
//
// With options.delta the writer first reads, from the medium, the sectors each write
// is to cover and writes only the runs of them that differ. The order stays: the boot
// signature comes off before the first other sector changes, and the boot block goes
// last. Only a disk on which nothing else changes keeps its signature throughout:
// then no write leaves half a volume behind it (see Begin).
#pragma once

#include <memory>
#include <vector>

#include "base/job_options.h"
#include "base/report.h"
#include "base/text_id.h"
#include "base/types.h"
#include "disk/disk_device.h"
#include "disk/written_runs.h"

class TargetWriter {
  public:
    // How the job that owns the writer ends once the disk is half written: the
    // channel of its texts and its failure result.
    struct Stops {
        ReportChannel channel;
        int failure;
    };

    // device must be open and outlive the writer; options.verify asks for the
    // read-back, options.delta for writing only what differs, options.deviceNumber
    // names the disk in the stop's closing line.
    TargetWriter(DiskDevice& device, Reporter& reporter, const JobOptions& options, Stops stops);

    // The sectors from 0 that hold the disk's first 512 bytes, the boot signature's
    // among them: the boot block, which Finish writes.
    u32 BootSectors() const { return bootSectors_; }

    // Takes the boot signature off the boot block as the disk holds it and puts that
    // on the medium. false when the block could not be read, written or flushed. With
    // delta the unsigned block is put on the medium just before the first other
    // sector that changes, and not at all when the disk's block has no signature.
    bool Begin();
    // Writes count sectors from first, behind the boot block (with delta only those
    // that differ from the medium); records all of them when verifying.
    bool Write(u32 first, u32 count, const void* data, u32 size);
    // Flushes everything written, then writes the boot block's final contents
    // (BootSectors() sectors of bootBlock) and flushes that.
    bool Finish(const void* bootBlock);

    // Ends a write that has begun: the disk's boot block has no signature now (with
    // delta, unless nothing has changed yet). Shows message (given sector) on the
    // job's channel and, for an interrupt or a failed verification, that the disk
    // holds no usable volume unless it is still as it was; returns the job's failure
    // result.
    int Stop(TextId message, unsigned long sector = 0);

    // Ends a write, before Finish, whose image turned out other than the one it was
    // to be (a digest that did not match, bytes that changed under the copy): message
    // on the error channel, then what the disk holds on the job's; the job's failure
    // result.
    int Abandon(TextId message);

    // The verify phase, after Finish: without verification 0 at once. Otherwise reads
    // back every sector written since Begin from the medium, not the host's cache,
    // and compares it with what was written, reporting the phase's status and its
    // own percentages. 0 when all is the same; after a difference (or a sector not
    // readable) or an interrupt the disk is made half written again and the write
    // stopped (Stop).
    int VerifyPhase();

  private:
    enum class Check { Same, Differs, Interrupted };
    // The read-back and compare: Differs with *sector set to the first sector found
    // changed (or not readable); Interrupted when an interrupt arrived meanwhile.
    Check Verify(u64* sector);
    // Takes the boot signature off the finished boot block again: the disk then
    // counts as half written. false when that did not reach the medium.
    bool MarkHalfWritten();
    bool PutBootBlock(const u8* block);
    // With delta: the boot block loses its signature on the medium unless it has
    // none there already.
    bool TakeSignatureOff();
    // With delta: compares count sectors from first with the medium, a slice at a
    // time, and writes the runs that differ.
    bool WriteDifferences(u32 first, u32 count, const u8* data);
    // held: the same sectors as the medium holds them (nullptr: not known, all are
    // written); what is written is copied into it.
    bool WriteChangedRuns(u32 first, u32 count, const u8* data, u8* held);
    // The window of the medium held for comparison: up to one slice read from at
    // (at least wanted sectors of it, if that much can be read); none when not readable.
    u32 SliceSectors() const;
    bool Holds(u32 sector) const;
    void Hold(u32 at, u32 wanted);

    DiskDevice& device_;
    Reporter& reporter_;
    i32 deviceNumber_;
    Stops stops_;
    u32 bytesPerSector_;
    u32 bootSectors_;
    std::unique_ptr<WrittenRuns> runs_;  // only when verifying
    std::vector<u8> bootBlock_;          // the final boot block, once finished
    bool delta_;
    bool changed_ = false;          // something was written since Begin
    std::vector<u8> diskBoot_;      // the boot block as the medium holds it now (delta)
    std::vector<u8> unsignedBoot_;  // ... and without its signature
    std::unique_ptr<u8[]> held_;    // a slice of the medium, to compare with (delta)
    u32 heldFirst_ = 0;
    u32 heldCount_ = 0;
};

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/progress_meter.h"
#include "disk/disk_device.h"
#include "format/image_header.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "restore/image_checks.h"
#include "restore/image_checksum.h"
#include "restore/image_probe.h"
#include "restore/restore.h"
#include "restore/target_writes.h"

namespace {

constexpr u32 CHUNK_SECTORS = 32;
constexpr u32 TRANSFER_BYTES = 16384;
// Chunks read from the image in one request: 1 MiB of sectors of 512 bytes.
constexpr u32 READ_CHUNKS = 64;

// True when length bytes are whole sectors, as an image body must be.
bool WholeSectors(u64 length, u32 bytesPerSector) {
    return length % bytesPerSector == 0;
}

// Ends a write that has begun: the disk's boot block has no signature now. Shows
// message and, for an interrupt or a failed verification, what the disk holds.
int StopHalfWritten(Reporter& reporter, const JobOptions& options, TextId message,
                    unsigned long sector = 0) {
    reporter.Console(message, sector);
    if (message == TextId::OperationInterrupted || message == TextId::VerifyFailed)
        reporter.Console(TextId::NoUsableVolume, static_cast<int>(options.deviceNumber));
    return 4;
}

}  // namespace

int WriteFlatImage(Reporter& reporter, const JobOptions& options) {
    u32 start = Host().clock.Tick();
    DiskDevice device(reporter);
    if (!device.Open(options.deviceNumber))
        return 3;

    std::unique_ptr<File> file = Host().files.OpenFile(options.imageFile, FileMode::Read);
    if (!file) {
        reporter.Console(TextId::ImageOpenForReadFailed, options.imageFile);
        return 3;
    }
    if (!file->Seek(0, SEEK_END)) {
        reporter.Console(TextId::FlatSeekFailed, SEEK_END);
        return 3;
    }
    i64 fileLength = file->Tell();
    // The header is 512 bytes whatever the sector size: a file of whole sectors with or
    // without it may be an image. Which one it is, the probe tells; the body's length
    // is tested again then.
    const u32 bps = device.dwBytesPerSector;
    if (fileLength < 0 || (!WholeSectors(static_cast<u64>(fileLength), bps) &&
                           (fileLength < static_cast<i64>(IMAGE_HEADER_SIZE) ||
                            !WholeSectors(static_cast<u64>(fileLength) - IMAGE_HEADER_SIZE, bps)))) {
        reporter.Console(TextId::FlatLengthMismatch);
        return 4;
    }
    if (!file->Seek(0, SEEK_SET)) {
        reporter.Error(TextId::ImageFileOperationError);
        return 3;
    }

    u8 header[IMAGE_HEADER_SIZE];
    u64 bodyLength = static_cast<u64>(fileLength);
    switch (ProbeImageHeader(*file, reporter, header)) {
        case ProbeResult::ReadFailed:
            return 3;
        case ProbeResult::Invalid:
            return 4;
        case ProbeResult::Valid: {
            bodyLength -= IMAGE_HEADER_SIZE;
            if (CheckFlatImageBody(reporter, header, bodyLength) != 0)
                return 4;
            break;
        }
        case ProbeResult::NoHeader:
            if (!file->Seek(0, SEEK_SET)) {
                reporter.Error(TextId::ImageFileOperationError);
                return 3;
            }
            break;
    }

    if (!WholeSectors(bodyLength, bps)) {
        reporter.Console(TextId::FlatLengthMismatch);
        return 4;
    }

    reporter.Status(TextId::PerformingFlatcopy);
    u64 sectorCount = bodyLength / bps;
    if (options.debug) {
        reporter.Console(TextId::TotalSectors, static_cast<unsigned long>(sectorCount),
                         static_cast<unsigned long>(device.dwTotalSectors));
    }
    // Every sector the device has may receive the image, the last partial cylinder too.
    if (sectorCount > device.deviceSectors) {
        reporter.Console(TextId::FlatTargetTooSmall);
        return 4;
    }

    if (!ImageMatchesChecksum(reporter, options.imageFile, *file))
        return 4;
    device.Dismount();
    // Chunks of up to CHUNK_SECTORS sectors in TRANSFER_BYTES; a larger sector moves
    // alone.
    u32 chunkSectors = TRANSFER_BYTES / bps;
    if (chunkSectors > CHUNK_SECTORS)
        chunkSectors = CHUNK_SECTORS;
    if (chunkSectors == 0)
        chunkSectors = 1;
    // The image is read READ_CHUNKS chunks at a time, straight into the buffer the
    // chunks are written from (no more than the image holds); the device still
    // receives one chunk per write.
    u32 readSectors = chunkSectors * READ_CHUNKS;
    if (sectorCount < readSectors)
        readSectors = sectorCount == 0 ? 1 : static_cast<u32>(sectorCount);
    const size_t readBytes = static_cast<size_t>(readSectors) * bps;
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[readBytes]);
    if (!buffer) {
        reporter.Console(TextId::FatalAllocation);
        return 4;
    }

    // The image's boot block is held back until every other sector is on the disk;
    // the disk's own loses its signature before the first chunk (restore/target_writes.h).
    TargetWriter writer(device, options.verify);
    const u32 bootSectors = writer.BootSectors();
    std::vector<u8> bootBlock(static_cast<size_t>(bootSectors) * bps);
    u32 sector = 0;
    u32 remaining = static_cast<u32>(sectorCount);
    ProgressMeter progress(reporter, sectorCount);
    u32 held = 0;  // sectors whose report waits for the boot block to be written
    if (remaining != 0) {
        if (Host().interrupts.Signal() != 0) {
            reporter.Console(TextId::OperationInterrupted);
            return 4;
        }
        if (!writer.Begin()) {
            reporter.Console(TextId::DiskWriteError);
            return 4;
        }
    }
    u32 read = 0;  // sectors in the buffer from at on
    u32 at = 0;
    bool readShort = false;  // the last read ended the image's bytes early
    while (remaining != 0) {
        if (Host().interrupts.Signal() != 0)
            return StopHalfWritten(reporter, options, TextId::OperationInterrupted);
        u32 n = remaining < chunkSectors ? remaining : chunkSectors;
        if (at == read && !readShort) {
            const u32 wanted = remaining < readSectors ? remaining : readSectors;
            read = static_cast<u32>(file->Read(buffer.get(), bps, wanted));
            readShort = read != wanted;
            at = 0;
        }
        // The sectors read before the image's bytes ran out are written as they were
        // when the image was read chunk by chunk; the chunk they cut short is not.
        if (read - at < n)
            return StopHalfWritten(reporter, options, TextId::ImgReadError);
        u8* chunk = buffer.get() + static_cast<size_t>(at) * bps;
        at += n;
        // The part of the boot block in this chunk is kept for the end.
        u32 skip = 0;
        if (sector < bootSectors) {
            skip = bootSectors - sector < n ? bootSectors - sector : n;
            memcpy(bootBlock.data() + static_cast<size_t>(sector) * bps, chunk,
                   static_cast<size_t>(skip) * bps);
        }
        if (skip < n && !writer.Write(sector + skip, n - skip, chunk + skip * bps,
                                      (n - skip) * bps)) {
            return StopHalfWritten(reporter, options, TextId::DiskWriteError);
        }
        sector += n;
        remaining -= n;
        // The last report (100%) waits until the boot block is on the disk too.
        if (remaining == 0)
            held = n;
        else
            progress.Advance(n);
    }
    if (sectorCount != 0) {
        // An image shorter than the boot block leaves the rest of it as the disk had it.
        if (sectorCount < bootSectors &&
            !device.ReadSectors(static_cast<u32>(sectorCount),
                                bootSectors - static_cast<u32>(sectorCount),
                                bootBlock.data() + sectorCount * bps,
                                static_cast<u32>(bootSectors - sectorCount) * bps)) {
            return StopHalfWritten(reporter, options, TextId::DiskWriteError);
        }
        if (!writer.Finish(bootBlock.data()))
            return StopHalfWritten(reporter, options, TextId::DiskWriteError);
        progress.Advance(held);
    }
    if (options.verify) {
        u64 changed = 0;
        switch (writer.Verify(reporter, &changed)) {
            case TargetWriter::Check::Same:
                break;
            case TargetWriter::Check::Interrupted:
                writer.MarkHalfWritten();
                return StopHalfWritten(reporter, options, TextId::OperationInterrupted);
            case TargetWriter::Check::Differs:
                writer.MarkHalfWritten();
                return StopHalfWritten(reporter, options, TextId::VerifyFailed,
                                       static_cast<unsigned long>(changed));
        }
    }
    // What was written must be on the disk before success is reported; closing the
    // device flushes it.
    if (!device.Close()) {
        reporter.Console(TextId::DiskWriteError);
        return 4;
    }
    reporter.Status(TextId::FlatWriteCompleted, (Host().clock.Tick() - start) / 1000);
    Host().clock.Sleep(2000);
    return 0;
}

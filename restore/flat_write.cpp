#include <cstdio>
#include <memory>
#include <new>

#include "base/progress_meter.h"
#include "disk/disk_device.h"
#include "format/image_header.h"
#include "platform/platform.h"
#include "restore/image_checks.h"
#include "restore/image_probe.h"
#include "restore/restore.h"

namespace {

constexpr u32 CHUNK_SECTORS = 32;
constexpr u32 TRANSFER_BYTES = 16384;

// True when length bytes are whole sectors, as an image body must be.
bool WholeSectors(u64 length, u32 bytesPerSector) {
    return length % bytesPerSector == 0;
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

    device.Dismount();
    // Chunks of up to CHUNK_SECTORS sectors in TRANSFER_BYTES; a larger sector moves
    // alone.
    u32 chunkSectors = TRANSFER_BYTES / bps;
    if (chunkSectors > CHUNK_SECTORS)
        chunkSectors = CHUNK_SECTORS;
    if (chunkSectors == 0)
        chunkSectors = 1;
    const u32 transferBytes = chunkSectors * bps;
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[transferBytes]);
    if (!buffer) {
        reporter.Console(TextId::FatalAllocation);
        return 4;
    }

    u32 sector = 0;
    u32 remaining = static_cast<u32>(sectorCount);
    ProgressMeter progress(reporter, sectorCount);
    while (remaining != 0) {
        if (Host().interrupts.Signal() != 0) {
            reporter.Console(TextId::OperationInterrupted);
            return 4;
        }
        u32 n = remaining < chunkSectors ? remaining : chunkSectors;
        if (file->Read(buffer.get(), bps, n) != n) {
            reporter.Console(TextId::ImgReadError);
            return 4;
        }
        if (!device.WriteSectors(sector, n, buffer.get(), n * bps)) {
            reporter.Console(TextId::DiskWriteError);
            return 4;
        }
        sector += n;
        remaining -= n;
        progress.Advance(n);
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

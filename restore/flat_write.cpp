#include <cstdio>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "disk/disk_device.h"
#include "format/image_header.h"
#include "platform/platform.h"
#include "restore/image_probe.h"
#include "restore/restore.h"

namespace {

constexpr u32 RECORD_BYTES = 512;
constexpr u32 CHUNK_SECTORS = 32;
constexpr u32 TRANSFER_BYTES = 16384;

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
    // The transfer moves 512-byte records, so only 512-byte sectors can receive them.
    if (fileLength < 0 || device.dwBytesPerSector != RECORD_BYTES ||
        static_cast<u64>(fileLength) % device.dwBytesPerSector != 0) {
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
            // A body cut short in transfer must not be written and reported as a success.
            u64 declared = static_cast<u64>(LoadLe32(header + IH_SECTOR_COUNT)) *
                           LoadLe16(header + IH_SECTOR_SIZE);
            if (bodyLength < declared) {
                reporter.Error(TextId::InvalidImageFile);
                return 4;
            }
            break;
        }
        case ProbeResult::NoHeader:
            if (!file->Seek(0, SEEK_SET)) {
                reporter.Error(TextId::ImageFileOperationError);
                return 3;
            }
            break;
    }

    reporter.Status(TextId::PerformingFlatcopy);
    u64 sectorCount = bodyLength / device.dwBytesPerSector;
    if (options.debug) {
        reporter.Console(TextId::TotalSectors, static_cast<unsigned long>(sectorCount),
                         static_cast<unsigned long>(device.dwTotalSectors));
    }
    if (sectorCount > device.dwTotalSectors) {
        reporter.Console(TextId::FlatTargetTooSmall);
        return 4;
    }

    device.Dismount();
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[TRANSFER_BYTES]);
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
        u32 n = remaining < CHUNK_SECTORS ? remaining : CHUNK_SECTORS;
        if (file->Read(buffer.get(), RECORD_BYTES, n) != n) {
            reporter.Console(TextId::ImgReadError);
            return 4;
        }
        if (!device.WriteSectors(sector, n, buffer.get(), n * RECORD_BYTES)) {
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

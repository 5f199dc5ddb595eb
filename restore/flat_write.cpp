#include <cstdio>
#include <memory>
#include <new>

#include "app/messages.h"
#include "app/run_options.h"
#include "base/byte_order.h"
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

int WriteFlatImage(WindowHandle window, const wchar_t* imageFile, i32 deviceNumber) {
    u32 start = Host().clock.Tick();
    DiskDevice device;
    if (!device.Open(deviceNumber))
        return 3;

    std::unique_ptr<File> file = Host().files.OpenFile(imageFile, FileMode::Read);
    if (!file) {
        ConsolePrint(L"***ERROR*** Failed to open image file (%s) for read!\n", imageFile);
        return 3;
    }
    if (!file->Seek(0, SEEK_END)) {
        ConsolePrint(L"***ERROR*** fseek(ifp, 0, %d) failed!\n", SEEK_END);
        return 3;
    }
    i64 fileLength = file->Tell();
    // The transfer moves 512-byte records, so only 512-byte sectors can receive them.
    if (fileLength < 0 || device.dwBytesPerSector != RECORD_BYTES ||
        static_cast<u64>(fileLength) % device.dwBytesPerSector != 0) {
        ConsolePrint(L"***ERROR*** Flat file length does not match sector size!\n");
        return 4;
    }
    if (!file->Seek(0, SEEK_SET)) {
        ShowError(window, L"***ERROR*** Image file operation error\r\n");
        return 3;
    }

    u8 header[IMAGE_HEADER_SIZE];
    u64 bodyLength = static_cast<u64>(fileLength);
    switch (ProbeImageHeader(*file, window, header)) {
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
                ShowError(window, L"***ERROR*** Invalid image file!\n");
                return 4;
            }
            break;
        }
        case ProbeResult::NoHeader:
            if (!file->Seek(0, SEEK_SET)) {
                ShowError(window, L"***ERROR*** Image file operation error\r\n");
                return 3;
            }
            break;
    }

    ShowStatus(window, L"Performing FLATCOPY to target device...");
    u64 sectorCount = bodyLength / device.dwBytesPerSector;
    if ((RunFlags() & OPT_DEBUG) != 0) {
        ConsolePrint(L"Total sectors to be copied = %08lX (%08lX)\n\n",
                     static_cast<unsigned long>(sectorCount),
                     static_cast<unsigned long>(device.dwTotalSectors));
    }
    if (sectorCount > device.dwTotalSectors) {
        ConsolePrint(L"***ERROR*** The target disk is too small!\n");
        return 4;
    }

    device.Dismount();
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[TRANSFER_BYTES]);
    if (!buffer) {
        ConsolePrint(L"***ERROR*** fatal allocation error!\r\n");
        return 4;
    }

    u32 sector = 0;
    u32 remaining = static_cast<u32>(sectorCount);
    u32 lastPercent = 0;
    while (remaining != 0) {
        if (Host().interrupts.Signal() != 0) {
            ConsolePrint(L"***ERROR*** The operation was interrupted!\n");
            return 4;
        }
        u32 n = remaining < CHUNK_SECTORS ? remaining : CHUNK_SECTORS;
        if (file->Read(buffer.get(), RECORD_BYTES, n) != n) {
            ConsolePrint(L"***ERROR*** Error reading the IMG file!\n");
            return 4;
        }
        if (!device.WriteSectors(sector, n, buffer.get(), n * RECORD_BYTES)) {
            ConsolePrint(L"***ERROR*** Error writing to the disk device!\n");
            return 4;
        }
        sector += n;
        remaining -= n;
        u32 percent = ProgressPercent(sector, sectorCount);
        if (percent > lastPercent) {
            lastPercent = percent;
            ReportProgress(window, percent);
        }
    }
    // What was written must be on the disk before success is reported; closing the
    // device flushes it.
    if (!device.Close()) {
        ConsolePrint(L"***ERROR*** Error writing to the disk device!\n");
        return 4;
    }
    ShowStatus(window, L"Operation completed successfully in %u seconds!\n",
               (Host().clock.Tick() - start) / 1000);
    Host().clock.Sleep(2000);
    return 0;
}

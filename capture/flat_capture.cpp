#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/messages.h"
#include "capture/captures.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "disk/disk_device.h"
#include "fat/fat_volume.h"
#include "format/image_header.h"
#include "platform/platform.h"

namespace {

constexpr char FLAT_DEFAULT_BIOS[] = "B52H8,B52H5";
// The image grows under this name beside the old one and takes its place only when
// it is complete, so a failed capture leaves an existing image as it was.
constexpr int INT_LIMIT = 0x7FFFFFFF;

// Reads whole device sectors even into a buffer smaller than they are: the engine
// reads sector 0 and the boot sector into 512-byte buffers, which on a device of
// larger sectors hold the first bytes of the sector.
int ReadWholeSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                             u32 bufferBytes) {
    DiskDevice* device = static_cast<DiskDevice*>(volume->pOwner);
    const u64 bytes = static_cast<u64>(count) * device->dwBytesPerSector;
    if (bufferBytes >= bytes)
        return ReadSectorsCallback(volume, first, count, buffer, bufferBytes);
    if (bytes > 0xFFFFFFFFu)
        return -1;
    std::unique_ptr<u8[]> whole(new (std::nothrow) u8[bytes]);
    if (!whole || !device->ReadSectors(first, count, whole.get(), static_cast<u32>(bytes)))
        return -1;
    std::memcpy(buffer, whole.get(), bufferBytes);
    return 0;
}

void BuildHeader(const DiskDevice& device, const char* targetBios, u32 sectorCount, u8* bytes) {
    ImageHeader header = NewImageHeader(IMAGE_FLAT);
    header.sectorSize = static_cast<u16>(device.dwBytesPerSector);
    header.sectorsPerTrack = static_cast<u16>(device.dwSectorsPerTrack);
    header.heads = static_cast<u16>(device.dwHeads);
    header.cylinders = device.dwCylinders;
    header.sectorCount = sectorCount;
    const char* list = targetBios != nullptr && targetBios[0] != 0 ? targetBios : FLAT_DEFAULT_BIOS;
    std::strncpy(header.targetBIOS, list, TARGET_BIOS_SIZE - 1);
    FormatImageHeader(header, bytes);
}

bool WriteHeader(File& file, const u8* bytes) {
    return file.Write(bytes, 1, IMAGE_HEADER_SIZE) == IMAGE_HEADER_SIZE;
}

// Copies every sector of the device's whole cylinders behind the header, one
// cylinder per request. 0, or 3 after its message.
int CopySectors(WindowHandle window, DiskDevice& device, File& file, u8* buffer, u32 chunk) {
    const u32 total = device.dwTotalSectors;
    const u32 bufferBytes = chunk * device.dwBytesPerSector;
    u32 copied = 0;
    u32 lastPercent = 0;
    while (copied < total) {
        // An interrupt ends the copy here; the caller puts the live disk back.
        if (Host().interrupts.Signal() != 0) {
            ShowStatus(window, L"***ERROR*** The operation was interrupted!\n");
            return 3;
        }
        const u32 n = total - copied < chunk ? total - copied : chunk;
        if (!device.ReadSectors(copied, n, buffer, bufferBytes)) {
            ShowStatus(window, L"***ERROR*** ReadSectors(%08lX,%04X,...) failed!\n",
                       static_cast<unsigned long>(copied), static_cast<unsigned>(n));
            return 3;
        }
        const u32 bytes = n * device.dwBytesPerSector;
        if (file.Write(buffer, 1, bytes) != bytes) {
            ShowStatus(window, L"***ERROR*** fwrite(pBuffer,1,%ld,ofp) failed!\n",
                       static_cast<long>(bytes));
            return 3;
        }
        copied += n;
        const u32 percent = ProgressPercent(copied, total);
        if (percent != lastPercent) {
            lastPercent = percent;
            if (window != 0) {
                SendImgMessage(window, WM_IMG_PROGRESS, percent, 0);
            } else {
                ShowStatus(window, L"\r%d%% completed.", static_cast<int>(percent));
            }
        }
    }
    return 0;
}

// Hides the profile folder, copies the disk and puts the folder back. 0 or 3.
int CaptureVolume(WindowHandle window, DiskDevice& device, FatVolume* volume, File& file,
                  u8* buffer, u32 chunk) {
    const int excluded = ExcludeProfileFolder(volume);
    if (excluded != 0) {
        ShowError(window, L"***ERROR*** Couldn't hide the profile folder on the disk!\n");
        if (excluded == -2)
            ShowError(window, L"***ERROR*** Couldn't restore the profile folder on the disk!\n");
        return 3;
    }
    int result = CopySectors(window, device, file, buffer, chunk);
    // After a failed chunk as well: the live disk always gets its folder back.
    if (UndoExclusion(volume) != 0) {
        ShowError(window, L"***ERROR*** Couldn't restore the profile folder on the disk!\n");
        result = 3;
    }
    return result;
}

// Seals the final header over the provisional one and puts the image on the medium.
int FinishImage(WindowHandle window, const DiskDevice& device, const char* targetBios, File& file) {
    u8 header[IMAGE_HEADER_SIZE];
    BuildHeader(device, targetBios, device.dwTotalSectors, header);
    SealImageHeader(header);
    if (!file.Seek(0, SEEK_SET)) {
        ShowError(window, L"***ERROR*** fseek(ofp, 0, %d) failed!\n", SEEK_SET);
        return 3;
    }
    // A flush that fails loses what was written: it is a failed write.
    if (!WriteHeader(file, header) || !file.Close()) {
        ShowError(window, L"***ERROR*** fwrite(pBuffer,%ld,1,ofp) failed!\n",
                  static_cast<long>(IMAGE_HEADER_SIZE));
        return 3;
    }
    return 0;
}

}  // namespace

int CaptureFlatImage(WindowHandle window, i32 deviceNumber, const wchar_t* imageFile) {
    const u32 start = Host().clock.Tick();
    ModDateStamp stamp{};
    ReadModDateStamp(&stamp);
    // The image carries the capture time; the live file gets its own stamp back.
    WriteModDate(CaptureStampTime());
    Host().disks.FlushStoreFiles(FLASH_DISK);

    int result = 0;
    const std::wstring partialFile = PartialImageName(imageFile);
    std::unique_ptr<File> file;
    std::unique_ptr<u8[]> buffer;
    FatVolume volume{};
    u8 sector0[MOUNT_SECTOR_BYTES] = {};
    u8 bootSector[MOUNT_SECTOR_BYTES] = {};
    DiskDevice device;
    char* targetBios = nullptr;

    if (!device.Open(deviceNumber)) {
        result = 3;
    } else {
        targetBios = GetTargetBIOSList(deviceNumber);
        file = Host().files.OpenFile(partialFile.c_str(), FileMode::Create);
        u8 header[IMAGE_HEADER_SIZE];
        BuildHeader(device, targetBios, 0, header);
        const u64 chunk = static_cast<u64>(device.dwHeads) * device.dwSectorsPerTrack;
        const u64 chunkBytes = chunk * device.dwBytesPerSector;
        if (!file) {
            ShowError(window, L"***ERROR*** Failed to open image file (%s) for write!\n",
                      imageFile);
            result = 3;
        } else if (!WriteHeader(*file, header)) {
            ShowError(window, L"***ERROR*** fwrite(pBuffer,%ld,1,ofp) failed!\n",
                      static_cast<long>(IMAGE_HEADER_SIZE));
            result = 3;
        } else {
            ShowStatus(window, L"Total sectors to be copied = %08lX (%08lX)\n\n",
                       static_cast<unsigned long>(device.dwTotalSectors),
                       static_cast<unsigned long>(device.dwTotalSectors));
            // A transfer moves at most 2^32 - 1 bytes.
            if (chunkBytes <= 0xFFFFFFFFu)
                buffer.reset(new (std::nothrow) u8[chunkBytes]);
            if (!buffer) {
                ShowStatus(window, L"***ERROR*** malloc(%d) failed!\n",
                           static_cast<int>(chunkBytes < INT_LIMIT ? chunkBytes : INT_LIMIT));
                result = 5;
            }
        }
        if (result == 0) {
            ShowStatus(window, L"\rCapturing the image...\n");
            ShowStatus(window, L"\r0%% completed.");
            device.Dismount();
            volume.pOwner = &device;
            volume.pfnReadSectors = ReadWholeSectorsCallback;
            volume.pfnWriteSectors = WriteSectorsCallback;
            // The volume's sectors are named in the device's sectors: a volume laid out
            // in sectors of another size would be read and written in the wrong places.
            if (MountVolume(&volume, sector0, bootSector) != 0 ||
                volume.wBytesPerSector != device.dwBytesPerSector) {
                ShowStatus(window, L"***ERROR*** Open Volume failed!\n");
                result = 5;
            }
        }
        if (result == 0) {
            result = CaptureVolume(window, device, &volume, *file, buffer.get(),
                                   static_cast<u32>(chunk));
        }
        if (result == 0)
            result = FinishImage(window, device, targetBios, *file);
        ReleaseVolume(&volume);
        ReleaseTargetBIOSList(targetBios);
    }

    device.Mount();
    if (!RestoreModDate(stamp)) {
        ShowError(window, L"***ERROR*** Couldn't restore the capture stamp in IMAGE.INI!\n");
        result = 3;
    }
    buffer.reset();
    if (file) {
        file->Close();
        file.reset();
        // Only a capture that ended well puts its image in place of an older one.
        if (result == 0 && !Host().files.ReplaceFile(partialFile.c_str(), imageFile)) {
            ShowError(window, L"***ERROR*** Failed to open image file (%s) for write!\n",
                      imageFile);
            result = 3;
        }
        if (result != 0)
            Host().files.DeleteFile(partialFile.c_str());
    }
    device.Close();
    if (result == 0) {
        ShowStatus(window, L"Completed successfully! (%ld seconds)\n\n",
                   static_cast<long>((Host().clock.Tick() - start) / 1000));
    }
    return result;
}

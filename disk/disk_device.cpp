#include "disk/disk_device.h"

#include <cstring>

#include "app/messages.h"
#include "base/text_format.h"
#include "format/mbr.h"
#include "platform/platform.h"

namespace {

constexpr u32 ERROR_INVALID_PARAMETER = 87;
constexpr u32 DEFAULT_SECTORS_PER_TRACK = 63;
constexpr u32 DEFAULT_HEADS = 255;

std::wstring DeviceName(int number) {
    return FormatText(L"DSK%1d:", number);
}

}  // namespace

bool DiskDevice::Open(i32 deviceNumber) {
    if (!Close())
        return false;
    std::wstring name = DeviceName(deviceNumber);
    // The device number is 8 bits wide; a larger one would name another disk.
    if (deviceNumber < 0 || deviceNumber > 0xFF) {
        DebugPrint(1, L"***ERROR*** Failed to open \"%s\" (%08X)!\n", name.c_str(),
                   ERROR_INVALID_PARAMETER);
        return false;
    }
    hDevice = Host().OpenDevice(name.c_str());
    if (hDevice == INVALID_HANDLE) {
        DebugPrint(1, L"***ERROR*** Failed to open \"%s\" (%08X)!\n", name.c_str(),
                   Host().GetLastError());
        return false;
    }
    byDevNum = static_cast<u8>(deviceNumber);

    DiskInfo info{};
    if (!Host().DeviceIoControl(hDevice, IOCTL_DISK_GETINFO, nullptr, 0, &info, DISK_INFO_SIZE)) {
        DebugPrint(1, L"***ERROR*** (Attempt 1) Failed to get device geometry (%08X)!\n",
                   Host().GetLastError());
        if (!Host().DeviceIoControl(hDevice, IOCTL_DISK_GETINFO, &info, DISK_INFO_SIZE, nullptr,
                                    0)) {
            DebugPrint(1, L"***ERROR*** (Attempt 2) Failed to get device geometry (%08X)!\n",
                       Host().GetLastError());
            Close();
            return false;
        }
    }
    dwBytesPerSector = info.dwBytesPerSector;
    if (dwBytesPerSector == 0) {
        DebugPrint(1, L"***ERROR*** Device \"%s\" reports a sector size of 0!\n", name.c_str());
        Close();
        return false;
    }

    u8 sector0[MBR_SIZE] = {};
    bool haveMbr = ReadSectors(0, 1, sector0, sizeof sector0) &&
                   MbrSignature(sector0) == MBR_SIGNATURE_VALUE;
    u32 fallbackSectors = info.dwSectors != 0 ? info.dwSectors : DEFAULT_SECTORS_PER_TRACK;
    PartitionEntry partition;
    ParsePartitionEntry(sector0, 0, &partition);
    dwSectorsPerTrack = haveMbr ? partition.lba : fallbackSectors;
    // A first partition at sector 0 gives no track length; the driver's answer stands in.
    if (dwSectorsPerTrack == 0)
        dwSectorsPerTrack = fallbackSectors;
    dwHeads = info.dwHeads != 0 ? info.dwHeads : DEFAULT_HEADS;
    u64 perCylinder = static_cast<u64>(dwSectorsPerTrack) * dwHeads;
    dwCylinders = static_cast<u32>(info.dwTotalSectors / perCylinder);
    dwTotalSectors = static_cast<u32>(dwCylinders * perCylinder);
    return true;
}

bool DiskDevice::Close() {
    byDevNum = 0xFF;
    if (hDevice == INVALID_HANDLE)
        return true;
    if (!Host().CloseDevice(hDevice)) {
        DebugPrint(1, L"***ERROR*** Failed to close device (%08X)!\n", Host().GetLastError());
        return false;
    }
    hDevice = INVALID_HANDLE;
    return true;
}

bool DiskDevice::Transfer(u32 code, u32 first, u32 count, void* buffer, u32 size) {
    // In 64 bits, so that a large count cannot wrap past the guard.
    u64 bytes = static_cast<u64>(count) * dwBytesPerSector;
    if (size < bytes) {
        DebugPrint(1, L"***ERROR*** Buffer is too small!\n");
        return false;
    }
    SgRequest request{};
    request.dwStartSector = first;
    request.dwNumSectors = count;
    request.dwNumBuffers = 1;
    request.dwStatus = 0;
    request.pCallback = nullptr;
    request.buffers[0].pBuffer = static_cast<u8*>(buffer);
    request.buffers[0].dwLength = static_cast<u32>(bytes);
    if (!Host().DeviceIoControl(hDevice, code, &request, sizeof request, nullptr, 0)) {
        DebugPrint(1,
                   code == IOCTL_DISK_READ ? L"***ERROR*** Failed to read from device (%08X)!\n"
                                           : L"***ERROR*** Failed to write to device (%08X)!\n",
                   Host().GetLastError());
        return false;
    }
    return true;
}

bool DiskDevice::ReadSectors(u32 first, u32 count, void* buffer, u32 size) {
    return Transfer(IOCTL_DISK_READ, first, count, buffer, size);
}

bool DiskDevice::WriteSectors(u32 first, u32 count, const void* buffer, u32 size) {
    // The request carries one buffer for both directions; a write only reads it.
    return Transfer(IOCTL_DISK_WRITE, first, count, const_cast<void*>(buffer), size);
}

bool DiskDevice::Flush() {
    if (!Host().DeviceIoControl(hDevice, IOCTL_DISK_FLUSH_CACHE, nullptr, 0, nullptr, 0)) {
        DebugPrint(1, L"***ERROR*** Failed to write to device (%08X)!\n", Host().GetLastError());
        return false;
    }
    return true;
}

bool DiskDevice::Dismount() {
    std::wstring name = DeviceName(byDevNum);
    Handle store = Host().OpenStore(name.c_str());
    if (store != INVALID_HANDLE) {
        bool ok = Host().DismountStore(store);
        Host().CloseHandle(store);
        if (ok)
            return true;
    }
    DebugPrint(1, L"***ERROR*** Failed to dismount \"%s\"!\n", name.c_str());
    return false;
}

bool DiskDevice::Mount() {
    std::wstring name = DeviceName(byDevNum);
    Handle store = Host().OpenStore(name.c_str());
    if (store == INVALID_HANDLE) {
        DebugPrint(1, L"***ERROR*** Failed to mount \"%s\"!\n", name.c_str());
        return false;
    }
    PartitionInfo info{};
    info.cbSize = PARTITION_INFO_SIZE;
    Handle search = Host().FindFirstPartition(store, &info);
    if (search == INVALID_HANDLE) {
        DebugPrint(1, L"***ERROR*** Failed to FindFirstPartition \"%s\"!\n", name.c_str());
        Host().CloseHandle(store);
        return false;
    }
    Handle partition = Host().OpenPartition(store, info.szPartitionName);
    bool ok = Host().MountPartition(partition);
    Host().CloseHandle(partition);
    Host().FindClosePartition(search);
    Host().CloseHandle(store);
    if (!ok) {
        DebugPrint(1, L"***ERROR*** Failed to MountPartition \"%s\"!\n", name.c_str());
        return false;
    }
    return true;
}

void DumpDevices() {
    DiskDevice device;
    for (int n = 1; n <= 9; ++n) {
        if (device.Open(n)) {
            ConsolePrint(L"\\DSK%i: TS:%08X BS:%04X CYLS:%04X TRKS:%02X SECS:%02X\r\n", n,
                         device.dwTotalSectors, device.dwBytesPerSector, device.dwCylinders,
                         device.dwHeads, device.dwSectorsPerTrack);
        } else {
            ConsolePrint(L"DSK%i: <no device>\r\n", n);
        }
    }
    device.Close();
}

#include "disk/disk_device.h"

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/error_codes.h"
#include "base/text_format.h"
#include "format/boot_sector.h"
#include "format/mbr.h"
#include "platform/console.h"
#include "platform/disks.h"
#include "platform/host.h"

namespace {

std::wstring DeviceName(int number) {
    return FormatText(L"DSK%1d:", number);
}

constexpr u32 DEFAULT_SECTORS_PER_TRACK = 63;
constexpr u32 DEFAULT_HEADS = 255;
// The longest track a CHS address names; a partition's start beyond it is alignment,
// not a track.
constexpr u32 MAX_TRACK_SECTORS = 63;
constexpr u32 MAX_HEADS = 255;

// True when whole cylinders of sectorsPerTrack x heads, as many as the disk holds,
// reach the partition's end: the geometry then describes the volume it holds.
bool CoversPartition(u32 sectorsPerTrack, u32 heads, u32 diskSectors,
                     const PartitionEntry& partition) {
    if (sectorsPerTrack == 0 || sectorsPerTrack > MAX_TRACK_SECTORS || heads == 0 ||
        heads > MAX_HEADS)
        return false;
    const u64 perCylinder = u64{sectorsPerTrack} * heads;
    const u64 whole = diskSectors / perCylinder * perCylinder;
    return whole != 0 && u64{partition.lba} + partition.length <= whole;
}

// A partition aligned far out (sector 2048, as today's partitioners place it) gives
// no track on a small disk: the volume's own geometry, from its boot sector, stands
// in, and failing that the driver's, where whole cylinders of it cover the partition.
// False when neither does; the derived geometry then stays.
bool TrackFromVolume(DiskDevice& device, const PartitionEntry& partition, const BlockGeometry& info,
                     u32 diskSectors) {
    std::vector<u8> boot(device.dwBytesPerSector < BOOT_SECTOR_SIZE ? BOOT_SECTOR_SIZE
                                                                    : device.dwBytesPerSector);
    if (partition.lba < diskSectors &&
        device.ReadSectors(partition.lba, 1, boot.data(), static_cast<u32>(boot.size()))) {
        const u32 spt = LoadLe16(boot.data() + BPB_SECTORS_PER_TRACK);
        const u32 heads = LoadLe16(boot.data() + BPB_HEADS);
        if (CoversPartition(spt, heads, diskSectors, partition)) {
            device.dwSectorsPerTrack = spt;
            device.dwHeads = heads;
            return true;
        }
    }
    const u32 spt = info.sectorsPerTrack != 0 ? info.sectorsPerTrack : DEFAULT_SECTORS_PER_TRACK;
    const u32 heads = info.heads != 0 ? info.heads : DEFAULT_HEADS;
    if (!CoversPartition(spt, heads, diskSectors, partition))
        return false;
    device.dwSectorsPerTrack = spt;
    device.dwHeads = heads;
    return true;
}

}  // namespace

bool DiskDevice::Open(i32 deviceNumber, DiskAccess access) {
    if (!Close())
        return false;
    std::wstring name = DeviceName(deviceNumber);
    // The device number is 8 bits wide; a larger one would name another disk.
    if (deviceNumber < 0 || deviceNumber > 0xFF) {
        reporter_.Debug(1, TextId::DeviceOpenFailed, name.c_str(), ERROR_INVALID_PARAMETER);
        return false;
    }
    u32 error = 0;
    hDevice = access == DiskAccess::ReadOnly ? Host().disks.OpenDiskForReading(deviceNumber, &error)
                                             : Host().disks.OpenDisk(deviceNumber, &error);
    if (hDevice == nullptr) {
        reporter_.Debug(1, TextId::DeviceOpenFailed, name.c_str(), error);
        return false;
    }
    byDevNum = static_cast<u8>(deviceNumber);

    // A driver may answer the geometry query only when it is asked again.
    BlockGeometry info;
    if (u32 first = hDevice->Geometry(&info); first != 0) {
        reporter_.Debug(1, TextId::GeometryAttempt1Failed, first);
        info = BlockGeometry{};
        if (u32 second = hDevice->Geometry(&info); second != 0) {
            reporter_.Debug(1, TextId::GeometryAttempt2Failed, second);
            Close();
            return false;
        }
    }
    dwBytesPerSector = info.bytesPerSector;
    if (dwBytesPerSector == 0) {
        reporter_.Debug(1, TextId::SectorSizeZero, name.c_str());
        Close();
        return false;
    }

    u8 sector0[MBR_SIZE] = {};
    bool haveMbr =
        ReadSectors(0, 1, sector0, sizeof sector0) && MbrSignature(sector0) == MBR_SIGNATURE_VALUE;
    u32 fallbackSectors =
        info.sectorsPerTrack != 0 ? info.sectorsPerTrack : DEFAULT_SECTORS_PER_TRACK;
    PartitionEntry partition;
    ParsePartitionEntry(sector0, 0, &partition);
    dwSectorsPerTrack = haveMbr ? partition.lba : fallbackSectors;
    // A first partition at sector 0 gives no track length; the driver's answer stands in.
    if (dwSectorsPerTrack == 0)
        dwSectorsPerTrack = fallbackSectors;
    dwHeads = info.heads != 0 ? info.heads : DEFAULT_HEADS;
    // The driver's count is 32 bits wide, as the geometry record carries it.
    const u32 driverTotal =
        info.totalSectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(info.totalSectors);
    if (haveMbr && dwSectorsPerTrack > MAX_TRACK_SECTORS &&
        driverTotal / (u64{dwSectorsPerTrack} * dwHeads) == 0) {
        TrackFromVolume(*this, partition, info, driverTotal);
    }
    u64 perCylinder = static_cast<u64>(dwSectorsPerTrack) * dwHeads;
    deviceSectors = driverTotal;
    dwCylinders = static_cast<u32>(driverTotal / perCylinder);
    dwTotalSectors = static_cast<u32>(dwCylinders * perCylinder);
    NoteDisk();
    return true;
}

void DiskDevice::NoteDisk() const {
    RunFacts* facts = reporter_.Facts();
    if (facts == nullptr)
        return;
    facts->disk = RunDiskFacts{true,        byDevNum, deviceSectors,     dwTotalSectors,
                               dwCylinders, dwHeads,  dwSectorsPerTrack, dwBytesPerSector};
}

void DiskDevice::NoteBytes(u32 count, bool written) const {
    if (RunFacts* facts = reporter_.Facts(); facts != nullptr)
        (written ? facts->diskBytesWritten : facts->diskBytesRead) +=
            static_cast<u64>(count) * dwBytesPerSector;
}

bool DiskDevice::KeepWritesInMemory() {
    if (hDevice == nullptr)
        return false;
    // The wrapper takes over the open device and stands in its place, so later reads, writes,
    // flushes and the close go through it.
    hDevice = std::make_unique<CopyOnWriteDevice>(std::move(hDevice));
    return true;
}

bool DiskDevice::Close() {
    byDevNum = 0xFF;
    if (hDevice == nullptr)
        return true;
    // The handle survives a failed close, so a later call can try again.
    if (u32 error = hDevice->Close(); error != 0) {
        reporter_.Debug(1, TextId::DeviceCloseFailed, error);
        return false;
    }
    hDevice.reset();
    return true;
}

bool DiskDevice::CheckBuffer(u32 count, u32 size) const {
    // In 64 bits, so that a large count cannot wrap past the guard.
    u64 bytes = static_cast<u64>(count) * dwBytesPerSector;
    // With 512-byte sectors a count of 0x800000 needs 4,294,967,296 bytes, which 32 bits would cut
    // to 0, letting any buffer pass.
    if (size < bytes) {
        reporter_.Debug(1, TextId::BufferTooSmall);
        return false;
    }
    return true;
}

bool DiskDevice::ReadSectors(u32 first, u32 count, void* buffer, u32 size) {
    if (!CheckBuffer(count, size))
        return false;
    const u32 error =
        hDevice != nullptr ? hDevice->Read(first, count, buffer) : ERROR_INVALID_HANDLE;
    if (error != 0) {
        reporter_.Debug(1, TextId::DeviceReadFailed, error);
        return false;
    }
    NoteBytes(count, false);
    return true;
}

bool DiskDevice::WriteSectors(u32 first, u32 count, const void* buffer, u32 size) {
    if (!CheckBuffer(count, size))
        return false;
    const u32 error =
        hDevice != nullptr ? hDevice->Write(first, count, buffer) : ERROR_INVALID_HANDLE;
    if (error != 0) {
        reporter_.Debug(1, TextId::DeviceWriteFailed, error);
        return false;
    }
    NoteBytes(count, true);
    return true;
}

bool DiskDevice::Flush() {
    const u32 error = hDevice != nullptr ? hDevice->Flush() : ERROR_INVALID_HANDLE;
    if (error != 0) {
        reporter_.Debug(1, TextId::DeviceWriteFailed, error);
        return false;
    }
    return true;
}

bool DiskDevice::DropCache() {
    if (!Flush())
        return false;
    const u32 error = hDevice != nullptr ? hDevice->DropCache() : ERROR_INVALID_HANDLE;
    if (error != 0) {
        reporter_.Debug(1, TextId::CacheDropFailed, error);
        return false;
    }
    return true;
}

bool DiskDevice::Dismount() {
    std::wstring name = DeviceName(byDevNum);
    if (Host().disks.DismountStore(byDevNum) == StoreResult::Done)
        return true;
    reporter_.Debug(1, TextId::DismountFailed, name.c_str());
    return false;
}

bool DiskDevice::Mount() {
    std::wstring name = DeviceName(byDevNum);
    // The host reads the volume again from the disk: what this device wrote must be
    // there first. A failure to put it there fails the mount, but the store still
    // comes back, as it does after every other failure of a job.
    const bool flushed = hDevice == nullptr || Flush();
    switch (Host().disks.MountStore(byDevNum)) {
        case StoreResult::Done:
            return flushed;
        case StoreResult::NoStore:
            reporter_.Debug(1, TextId::MountFailed, name.c_str());
            return false;
        case StoreResult::NoPartition:
            reporter_.Debug(1, TextId::FindFirstPartitionFailed, name.c_str());
            return false;
        case StoreResult::Failed:
            break;
    }
    reporter_.Debug(1, TextId::MountPartitionFailed, name.c_str());
    return false;
}

void DumpDevices(Reporter& reporter) {
    DiskDevice device(reporter);
    for (int n = 1; n <= 9; ++n) {
        if (device.Open(n, DiskAccess::ReadOnly)) {
            reporter.Console(TextId::DeviceGeometry, n, device.dwTotalSectors,
                             device.dwBytesPerSector, device.dwCylinders, device.dwHeads,
                             device.dwSectorsPerTrack);
        } else {
            reporter.Console(TextId::NoDevice, n);
        }
    }
    device.Close();
}

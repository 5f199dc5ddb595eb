/*
 * Turns the outcome of a mount, an image write or a directory walk into lines for the operator,
 * mostly on the debug output. Each function picks a TextId from a cause or a comparison and hands
 * it to the Reporter with the figures that text expects. Nothing is kept between calls, and the
 * volume, file and device are only looked at, so the caller decides whether to stop.
 */
#include "capture/capture_report.h"

#include <cstring>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "format/mbr.h"

// The entry and the geometry are decoded again from the raw sectors, because the failure value
// carries no figures. This happens before the switch, so both buffers must be readable on every
// call, even for None or a cause whose text takes no figure.
void ReportMountFailure(Reporter& reporter, MountFailure failure, const u8* sector0,
                        const u8* bootSector) {
    PartitionEntry partition;
    ParsePartitionEntry(sector0, 0, &partition);
    const VolumeGeometry g = DeriveGeometry(bootSector);
    // There is no default: a value without a case would end the function without a line. A new
    // cause therefore needs its case here and its text in TextId. The casts give each figure the
    // type noted beside its TextId, which the format relies on.
    switch (failure) {
        case MountFailure::None:
            return;
        case MountFailure::ReadFailed:
            reporter.Debug(1, TextId::MountReadFailed);
            return;
        case MountFailure::NoPartition:
            reporter.Debug(1, TextId::MountNoPartition);
            return;
        case MountFailure::ChsStartBeyond:
            reporter.Debug(1, TextId::MountChsStartBeyond,
                           static_cast<unsigned>(partition.startSector));
            return;
        case MountFailure::SectorSize:
            reporter.Debug(1, TextId::MountSectorSize, static_cast<unsigned>(g.bytesPerSector));
            return;
        case MountFailure::NoClusterSize:
            reporter.Debug(1, TextId::MountNoClusterSize);
            return;
        case MountFailure::Fat32:
            reporter.Debug(1, TextId::MountFat32);
            return;
        case MountFailure::Fat12:
            reporter.Debug(1, TextId::MountFat12,
                           static_cast<unsigned long>(DataClusterCount(bootSector)));
            return;
        case MountFailure::NoReservedSectors:
            reporter.Debug(1, TextId::MountNoReservedSectors);
            return;
        case MountFailure::NoFat:
            reporter.Debug(1, TextId::MountNoFat);
            return;
        case MountFailure::FatTooLarge:
            reporter.Debug(1, TextId::MountFatTooLarge, static_cast<unsigned>(g.sectorsPerFat));
            return;
        case MountFailure::NoRootDirectory:
            reporter.Debug(1, TextId::MountNoRootDirectory);
            return;
        case MountFailure::HiddenSectorsDiffer:
            reporter.Debug(1, TextId::MountHiddenSectorsDiffer,
                           static_cast<unsigned long>(g.hiddenSectors),
                           static_cast<unsigned long>(partition.lba));
            return;
        case MountFailure::ClusterTooLarge:
            // The cast comes before the multiplication so that the product is formed in unsigned
            // long: 512 bytes times 128 sectors is 65536, which no longer fits 16 bits.
            reporter.Debug(1, TextId::MountClusterTooLarge,
                           static_cast<unsigned long>(g.bytesPerSector) * g.sectorsPerCluster);
            return;
        case MountFailure::BeyondSector65535:
            reporter.Debug(1, TextId::MountBeyondSector65535);
            return;
        case MountFailure::BeyondPartition:
            reporter.Debug(1, TextId::MountBeyondPartition);
            return;
        case MountFailure::NoMemory:
            reporter.Debug(1, TextId::MountNoMemory);
            return;
    }
}

void ReportNoSpace(Reporter& reporter, const File& file) {
    // A full medium is tested first, so it is reported once and not again through its error
    // number. When neither condition holds, the write left no cause on the file and nothing is
    // added.
    if (file.NoSpaceLeft()) {
        reporter.Debug(1, TextId::ImageDiskFull);
        reporter.Error(TextId::ImageDiskFull);
    } else if (file.WriteError() != 0) {
        // A limit of the process (EFBIG), a failed medium (EIO), ...
        reporter.Debug(1, TextId::ImageWriteFailedCause, std::strerror(file.WriteError()));
    }
}

void ReportWalkFailure(Reporter& reporter, WalkFailure failure) {
    switch (failure) {
        case WalkFailure::None:
            return;
        case WalkFailure::PathTooLong:
            // The text gives the longest path that is accepted, which is one less than PATH_CHARS.
            reporter.Debug(1, TextId::PathTooLong, PATH_CHARS - 1);
            return;
        case WalkFailure::ReadFailed:
            reporter.Debug(1, TextId::WalkReadFailed);
            return;
        case WalkFailure::BadChain:
            reporter.Debug(1, TextId::WalkBadChain);
            return;
        case WalkFailure::EntersWalkedDir:
            reporter.Debug(1, TextId::WalkEntersWalkedDir);
            return;
        case WalkFailure::ImageWriteFailed:
            reporter.Debug(1, TextId::WalkImageWriteFailed);
            return;
        case WalkFailure::DiskWriteFailed:
            reporter.Debug(1, TextId::WalkDiskWriteFailed);
            return;
        case WalkFailure::NoMemory:
            reporter.Debug(1, TextId::WalkNoMemory);
            return;
    }
}

bool ReportNoWholeCylinder(Reporter& reporter, const DiskDevice& device) {
    // Zero cylinders means one track across all heads exceeds the disk: 63 sectors and 255 heads
    // make 16065 sectors, so a disk of 10000 has no whole cylinder. On true the line is already
    // out and the caller has to stop.
    if (device.dwCylinders != 0)
        return false;
    reporter.Debug(1, TextId::CylinderBeyondDisk,
                   static_cast<unsigned long>(device.dwSectorsPerTrack),
                   static_cast<unsigned long>(device.dwHeads),
                   static_cast<unsigned long>(device.deviceSectors));
    return true;
}

void ReportHiddenSectors(Reporter& reporter, const FatVolume& volume, const u8* sector0) {
    PartitionEntry partition;
    ParsePartitionEntry(sector0, 0, &partition);
    // Equal values are the normal case and stay silent. With 63 in the boot sector and a partition
    // starting at 2048, the line shows both, in that order. Unlike
    // MountFailure::HiddenSectorsDiffer, this is a notice about a volume that did mount, so
    // nothing is returned.
    if (volume.dwBootHiddenSectors == partition.lba)
        return;
    reporter.Debug(1, TextId::HiddenSectorsTaken,
                   static_cast<unsigned long>(volume.dwBootHiddenSectors),
                   static_cast<unsigned long>(partition.lba));
}

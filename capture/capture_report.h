// What the captures add to their own texts: why a volume cannot be captured (the
// mount's reason, with the figures of the sectors it read), and a full image medium.
#pragma once

#include "base/report.h"
#include "disk/disk_device.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "platform/file.h"

// After a mount: where the boot sector's hidden sectors differ from the start of the
// partition that holds it, one debug line naming both (the volume was read at the
// partition's start). sector0 is the buffer MountVolume filled.
void ReportHiddenSectors(Reporter& reporter, const FatVolume& volume, const u8* sector0);

// One debug line naming why MountVolume refused the volume; sector0 and bootSector
// are the two buffers that MountVolume filled. Nothing for MountFailure::None.
void ReportMountFailure(Reporter& reporter, MountFailure failure, const u8* sector0,
                        const u8* bootSector);

// After the text of a failed image write: when the file's medium is full, the cause on
// the debug output and, since the job's text gives the operator no way forward, as an
// error text too; any other cause the file recorded (EFBIG, EIO) on the debug output.
void ReportNoSpace(Reporter& reporter, const File& file);

// After the text of a failed directory walk: one debug line naming its cause.
// Nothing for WalkFailure::None (an interrupt, or a cause that has a text of its own).
void ReportWalkFailure(Reporter& reporter, WalkFailure failure);

// When the device's track is longer than the disk (partition 1 far out, the volume
// elsewhere), no whole cylinder exists: the debug line that says so, and true. A
// capture then stops before it allocates a cylinder's buffer or writes a header.
bool ReportNoWholeCylinder(Reporter& reporter, const DiskDevice& device);

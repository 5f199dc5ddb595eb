// What the captures add to their own texts: why a volume cannot be captured (the
// mount's reason, with the figures of the sectors it read), and a full image medium.
#pragma once

#include "base/report.h"
#include "fat/fat_volume.h"
#include "platform/platform.h"

// One debug line naming why MountVolume refused the volume; sector0 and bootSector
// are the two buffers that MountVolume filled. Nothing for MountFailure::None.
void ReportMountFailure(Reporter& reporter, MountFailure failure, const u8* sector0,
                        const u8* bootSector);

// After the text of a failed image write: when the file's medium is full, the cause on
// the debug output and, since the job's text gives the operator no way forward, as an
// error text too.
void ReportNoSpace(Reporter& reporter, const File& file);

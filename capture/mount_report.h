// What the captures say on the debug output about a volume they cannot capture: the
// mount's reason, with the figures of the sectors it read.
#pragma once

#include "base/report.h"
#include "fat/fat_volume.h"

// One debug line naming why MountVolume refused the volume; sector0 and bootSector
// are the two buffers that MountVolume filled. Nothing for MountFailure::None.
void ReportMountFailure(Reporter& reporter, MountFailure failure, const u8* sector0,
                        const u8* bootSector);

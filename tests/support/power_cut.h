// The power cut after every write of a job's run, and what each cut must leave.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/mbr.h"
#include "support/fake_platform.h"

// Whether sector 0 of disk carries the boot signature.
inline bool Signed(const std::vector<u8>& disk) {
    return LoadLe16(disk.data() + MBR_SIGNATURE) == MBR_SIGNATURE_VALUE;
}

// Cuts the power after each write k in turn (0: before the first) of a run that takes
// writes writes from before to whole, each time on a fresh Host that holds before as
// DSK1:. After no write the disk must be as it was, after any but the last it must
// carry no boot signature, after the last it must be whole; and the next run on what
// the cut left must make it whole. run(host) runs the job on host and returns its
// result.
template <typename Host, typename Run>
void ExpectEveryPowerCutSafe(const FakeDisk& before, const std::vector<u8>& whole, int writes,
                             Run run) {
    for (int k = 0; k <= writes; ++k) {
        SCOPED_TRACE("the power goes after write " + std::to_string(k) + " of " +
                     std::to_string(writes));
        Host host;
        host.disks[1] = before;
        host.disks[1].crashAfterWrites = k;
        run(host);
        const std::vector<u8>& disk = host.disks[1].data;
        if (k == 0) {
            EXPECT_TRUE(disk == before.data) << "nothing was written, yet the disk changed";
        } else if (k < writes) {
            EXPECT_FALSE(Signed(disk)) << "a half-written disk carries a boot signature";
        } else {
            EXPECT_TRUE(disk == whole);
        }
        host.disks[1].crashAfterWrites = -1;
        ASSERT_EQ(run(host), 0) << ToUtf8(host.console);
        EXPECT_TRUE(host.disks[1].data == whole) << "the next run did not give the whole disk";
    }
}

// A restored disk boots: the built-in MBR code loads the restored partition's boot
// sector, whose code here comes from -icpbr: and reports on the serial port.
#include <gtest/gtest.h>

#include <string>

#include "support/krv_builder.h"
#include "support/process.h"
#include "support/qemu_boot.h"

namespace {

TEST(RestoreBootTest, RestoredDiskBootsThroughTheBuiltInMbr) {
    if (!HaveQemu())
        GTEST_SKIP() << "qemu-system-i386 is not installed; boot test skipped";
    if (!HaveTool("nasm"))
        GTEST_SKIP() << "nasm is not installed; boot test skipped";
    TempDir dir;
    ASSERT_TRUE(
        AssembleFlatBinary(std::string(VODRA_SOURCE_DIR) + "/tests/fixtures/fat_serial_boot.asm",
                           dir.File("pbr.bin")));
    KrvNode root =
        KrvFolder("", {KrvFile("KERNEL.BIN", PatternBytes(70000, 3)),
                       KrvFolder("WINDOWS", {KrvFile("NK.BIN", PatternBytes(5000, 4))})});
    KrvImage image = BuildKrvImage(root, {});
    ASSERT_TRUE(image.ok);
    ASSERT_TRUE(image.WriteTo(dir.File("image.krv")));
    std::string disk = dir.File("disk.img");
    WriteBytes(disk, std::vector<u8>(40000 * 512, 0));

    ProcessOptions options;
    options.env["VODRA_DSK1"] = disk + ",heads=16,sectors=63";
    options.env["VODRA_NO_PAUSE"] = "1";
    options.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
    options.unsetEnv = {"VODRA_RESET", "VODRA_BIOS_AREA"};
    // Without a BIOS area the version text is empty and every list accepts it.
    options.env["VODRA_BIOS_AREA"] = dir.File("no-such-area");
    ProcessResult r = RunProcess(
        {VodraBinary(), "-y", "-norestart", "-icpbr:" + dir.File("pbr.bin"), dir.File("image.krv")},
        options);
    ASSERT_EQ(r.exitCode, 0) << r.out;

    QemuBootResult boot = BootDiskImage(disk, "VODRA-RESTORED-BOOT", 60);
    ASSERT_TRUE(boot.started) << "qemu could not be started";
    EXPECT_TRUE(boot.seen) << boot.serial;
}

}  // namespace

// The KRV restore: lays a fresh FAT16 partition onto the target disk, copies the
// image's root directory and data area behind the new FAT area, and rebuilds the FAT
// and every directory entry's first cluster for the target's cluster size.
//
// Every test that can refuse the image runs before the store is dismounted, among
// them a dry run of the directory fix-up (restore/krv_fixup.h) over the image file
// itself, so that a refused image leaves the disk as it was.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "base/text_format.h"
#include "disk/disk_device.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "platform/platform.h"
#include "restore/image_checks.h"
#include "restore/image_checksum.h"
#include "restore/krv_fixup.h"
#include "restore/restore.h"
#include "restore/target_layout.h"
#include "restore/target_writes.h"

namespace {

constexpr u32 COPY_CHUNK_SECTORS = 16;
constexpr u32 BIOS_TEXT_BYTES = 256;
constexpr char DEFAULT_TARGET_BIOS[] = "B52N7";
void ToUpperAscii(char* text) {
    for (; *text != 0; ++text) {
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
    }
}

// True when the terminal's BIOS family occurs in the header's list.
bool BiosSupported(Reporter& reporter, bool debug, const ImageHeader& ih) {
    char bios[BIOS_TEXT_BYTES] = {};
    u32 capacity = BIOS_TEXT_BYTES;
    // Not found: the empty text, which every list holds.
    GetBIOSVersion(reporter, debug, bios, &capacity);
    bios[BIOS_TEXT_BYTES - 1] = 0;
    char* blank = strchr(bios, ' ');
    if (blank != nullptr)
        *blank = 0;
    ToUpperAscii(bios);
    if (debug) {
        reporter.Error(TextId::BiosCheck, NarrowToWide(bios).c_str(),
                       NarrowToWide(ih.targetBIOS).c_str());
    }
    char list[TARGET_BIOS_SIZE + 1] = {};
    const char* source = ih.targetBIOS[0] != 0 ? ih.targetBIOS : DEFAULT_TARGET_BIOS;
    memcpy(list, source, strnlen(source, TARGET_BIOS_SIZE));
    ToUpperAscii(list);
    return strstr(list, bios) != nullptr;
}

// Everything one restore owns, zero-filled at the start.
struct RestoreRun {
    RestoreRun(Reporter& r, const JobOptions& o)
        : reporter(&r),
          options(&o),
          imageFile(o.imageFile),
          mbrFile(o.mbrFile),
          pbrFile(o.pbrFile),
          device(r) {}

    Reporter* reporter;
    const JobOptions* options;
    const wchar_t* imageFile;
    const wchar_t* mbrFile;
    const wchar_t* pbrFile;
    u32 dwStartTime = 0;
    DiskDevice device;
    std::unique_ptr<File> image;
    std::unique_ptr<u8[]> workBuffer;
    u32 dwWorkBytes = 0;
    ImageFacts facts;
    u32 imageSectors = 0;
    u8 targetMbr[KRV_SECTOR_SIZE] = {};
    u8 targetBoot[KRV_SECTOR_SIZE] = {};
    TargetGeometry geometry{};
    TargetLayout layout{};
    bool bFlatImage = false;
    std::vector<DirExtent> directories;  // sorted by first sector
};

bool HasName(const wchar_t* name) {
    return name != nullptr && name[0] != 0;
}

int Fail(RestoreRun& run, TextId message) {
    run.reporter->Error(message);
    return -1;
}

FixupContext MakeFixupContext(RestoreRun& run, TargetWriter* writer) {
    const TargetLayout& l = run.layout;
    FixupContext ctx{};
    ctx.reporter = run.reporter;
    ctx.pWriter = writer;
    ctx.pExtents = &run.directories;
    ctx.pImage = run.image.get();
    ctx.dwImageRootSector = l.imageRootSector;
    ctx.dwRootDirSector = l.rootDirSector;
    ctx.dwCopyEnd = l.rootDirSector + l.copySectors;
    ctx.dwBytesPerSector = DeriveGeometry(run.targetBoot).bytesPerSector;
    ctx.dwSectorsPerCluster = l.sectorsPerCluster;
    ctx.dwClusterRatio = l.clusterRatio;
    ctx.dwDataSector = l.dataSector;
    ctx.dwLastCluster = l.lastCluster;
    ctx.pFat = run.workBuffer.get();
    return ctx;
}

// Opening, header, BIOS check, the flat hand-off, the image's MBR and boot sector,
// and the target layout: everything that can refuse the image. Nothing is written.
int CheckImage(RestoreRun& run) {
    if (!run.device.Open(run.options->deviceNumber)) {
        return Fail(run, TextId::DeviceInaccessible);
    }
    run.image = Host().files.OpenFile(run.imageFile, FileMode::Read);
    if (!run.image) {
        run.reporter->Error(TextId::ImageOpenForReadFailed, run.imageFile);
        return -1;
    }
    const u32 deviceBps = run.device.dwBytesPerSector;
    ImageFacts& facts = run.facts;
    if (CheckImageStart(*run.reporter, *run.image, deviceBps, &facts) != 0)
        return -1;
    if (facts.hasHeader) {
        if (!BiosSupported(*run.reporter, run.options->debug, facts.header)) {
            return Fail(run, TextId::SystemNotSupported);
        }
        if (facts.header.imageKind == IMAGE_FLAT) {
            run.bFlatImage = true;
            return 0;
        }
    }

    if (CheckKrvImageMbr(*run.reporter, *run.image, deviceBps, &facts) != 0)
        return -1;
    memcpy(run.targetMbr, facts.imageMbr, KRV_SECTOR_SIZE);
    if (facts.imageSectors > run.device.dwTotalSectors) {
        return Fail(run, TextId::TargetTooSmallFatal);
    }
    run.imageSectors = static_cast<u32>(facts.imageSectors);
    if (CheckKrvImageBoot(*run.reporter, *run.image, &facts) != 0)
        return -1;
    memcpy(run.targetBoot, facts.imageBoot, KRV_SECTOR_SIZE);

    run.geometry = {run.device.dwCylinders, run.device.dwHeads, run.device.dwSectorsPerTrack};
    switch (ComputeTargetLayout(run.geometry, facts.imageBoot, facts.headerSectors,
                                run.imageSectors, &run.layout)) {
        case LayoutResult::Ok:
            break;
        case LayoutResult::DiskTooSmall:
            return Fail(run, TextId::TargetTooSmall);
        case LayoutResult::DataTooLarge:
            return Fail(run, TextId::TargetTooSmallFatal);
        case LayoutResult::NoClusterSize:
        case LayoutResult::ImageTruncated:
            return Fail(run, TextId::InvalidImageFileCrLf);
    }

    FillTargetMbrEntry(run.layout, run.geometry, HasName(run.mbrFile), run.targetMbr);
    if (HasName(run.mbrFile) && !InsertMBRCode(run.targetMbr, run.mbrFile)) {
        return Fail(run, TextId::MbrCodeReadFailed);
    }

    // At least one copy chunk, and the FAT copies that the fix-up builds in it.
    const u64 fatBytes = static_cast<u64>(deviceBps) * run.layout.numFats * run.layout.fatSectors;
    const u64 chunkBytes = static_cast<u64>(COPY_CHUNK_SECTORS) * deviceBps;
    run.dwWorkBytes = static_cast<u32>(fatBytes > chunkBytes ? fatBytes : chunkBytes);
    run.workBuffer.reset(new (std::nothrow) u8[run.dwWorkBytes]());
    if (!run.workBuffer)
        return Fail(run, TextId::FatalAllocation);

    // The dry run: the whole tree, read from the file, checked by the same arithmetic
    // that the fix-up on the disk uses.
    FixupContext dryRun = MakeFixupContext(run, nullptr);
    if (FixupDirectory(dryRun, run.layout.rootDirSector, run.layout.rootDirSectors) != 0) {
        return Fail(run, TextId::FixupFailed);
    }
    std::sort(run.directories.begin(), run.directories.end(),
              [](const DirExtent& a, const DirExtent& b) { return a.first < b.first; });

    if (HasName(run.pbrFile) && !InsertPBRCode(run.targetBoot, run.pbrFile)) {
        return Fail(run, TextId::PbrCodeReadFailed);
    }
    return 0;
}

// Ends a restore that has begun to write: the disk's MBR has no signature now.
// Shows message and, for an interrupt or a failed verification, what the disk holds.
int StopHalfWritten(RestoreRun& run, TextId message, unsigned long sector = 0) {
    run.reporter->Error(message, sector);
    if (message == TextId::OperationInterrupted || message == TextId::VerifyFailed) {
        run.reporter->Error(TextId::NoUsableVolume,
                            static_cast<int>(run.options->deviceNumber));
    }
    return -1;
}

// Copies n sectors of work to the target from sector first, leaving out the
// directories, which the fix-up writes. *next is the first directory that may lie
// at or behind first.
bool CopyAroundDirectories(RestoreRun& run, TargetWriter& writer, u32 first, u32 n,
                           const u8* work, size_t* next) {
    const u32 bps = run.device.dwBytesPerSector;
    const std::vector<DirExtent>& dirs = run.directories;
    const u32 end = first + n;
    u32 at = first;
    while (at < end) {
        while (*next < dirs.size() && dirs[*next].first + dirs[*next].count <= at) ++*next;
        u32 stop = end;
        if (*next < dirs.size() && dirs[*next].first < end)
            stop = dirs[*next].first > at ? dirs[*next].first : at;
        if (stop > at &&
            !writer.Write(at, stop - at, work + static_cast<size_t>(at - first) * bps,
                          (stop - at) * bps)) {
            return false;
        }
        if (stop == end)
            break;
        const DirExtent& d = dirs[*next];
        at = d.first + d.count < end ? d.first + d.count : end;
    }
    return true;
}

// Writes the boot sector, copies the image's root directory and data area, rebuilds
// the FAT and the directories, and puts the MBR on the disk last
// (restore/target_writes.h).
int WriteTarget(RestoreRun& run) {
    const TargetLayout& l = run.layout;
    const u32 bps = run.device.dwBytesPerSector;
    run.device.Dismount();
    TargetWriter writer(run.device, run.options->verify);
    if (Host().interrupts.Signal() != 0)
        return Fail(run, TextId::OperationInterrupted);
    if (!writer.Begin())
        return Fail(run, TextId::MbrWriteFailed);

    FillTargetBootSector(l, run.geometry, Host().clock.Tick(), run.targetBoot);
    u8* work = run.workBuffer.get();
    memset(work, 0, static_cast<size_t>(l.reservedSectors) * bps);
    memcpy(work, run.targetBoot, KRV_SECTOR_SIZE);
    if (!writer.Write(l.partitionStart, l.reservedSectors, work, run.dwWorkBytes)) {
        return Fail(run, TextId::PbrWriteFailed);
    }

    run.reporter->Status(TextId::ExtractingImage);
    const u32 imageBps = DeriveGeometry(run.facts.imageBoot).bytesPerSector;
    if (!run.image->Seek(static_cast<i64>(static_cast<u64>(l.imageRootSector) * imageBps),
                         SEEK_SET)) {
        return Fail(run, TextId::ImageFileOperationError);
    }
    run.reporter->Status(TextId::RestoreCopyingAreas);
    u32 done = 0;
    size_t nextDirectory = 0;
    ProgressMeter progress(*run.reporter, l.copySectors);
    while (done < l.copySectors) {
        if (Host().interrupts.Signal() != 0)
            return StopHalfWritten(run, TextId::OperationInterrupted);
        u32 n =
            l.copySectors - done < COPY_CHUNK_SECTORS ? l.copySectors - done : COPY_CHUNK_SECTORS;
        if (run.image->Read(work, imageBps, n) != n) {
            return Fail(run, TextId::DataReadFailed);
        }
        if (!CopyAroundDirectories(run, writer, l.rootDirSector + done, n, work, &nextDirectory)) {
            return Fail(run, TextId::DataWriteFailed);
        }
        done += n;
        progress.Advance(n);
    }
    run.reporter->ProgressLine(TextId::ProgressLineWipe);

    memset(work, 0, run.dwWorkBytes);
    StoreLe16(work, KRV_FAT_ENTRY0);
    StoreLe16(work + 2, KRV_FAT_ENTRY1);
    run.reporter->Status(TextId::PostProcessing);
    FixupContext fixup = MakeFixupContext(run, &writer);
    if (FixupDirectory(fixup, l.rootDirSector, l.rootDirSectors) != 0) {
        return Fail(run, TextId::FixupFailed);
    }
    // Every copy the boot sector declares, so that no copy keeps stale bytes.
    const u32 fatBytes = static_cast<u32>(l.fatSectors) * bps;
    for (u32 k = 0; k < l.numFats; ++k) {
        if (!writer.Write(l.firstFatSector + k * l.fatSectors, l.fatSectors, work, fatBytes)) {
            return Fail(run, TextId::FatWriteFailed);
        }
    }
    // Everything is on the disk before the MBR that makes it a volume.
    if (!run.device.Flush())
        return Fail(run, TextId::FatWriteFailed);
    if (!writer.Finish(run.targetMbr))
        return Fail(run, TextId::MbrWriteFailed);

    if (run.options->verify) {
        u64 changed = 0;
        switch (writer.Verify(*run.reporter, &changed)) {
            case TargetWriter::Check::Same:
                break;
            case TargetWriter::Check::Interrupted:
                writer.MarkHalfWritten();
                return StopHalfWritten(run, TextId::OperationInterrupted);
            case TargetWriter::Check::Differs:
                writer.MarkHalfWritten();
                return StopHalfWritten(run, TextId::VerifyFailed,
                                       static_cast<unsigned long>(changed));
        }
    }

    run.device.Mount();
    long seconds = static_cast<long>((Host().clock.Tick() - run.dwStartTime) / 1000);
    run.reporter->Status(TextId::RestoreCompleted, seconds);
    Host().clock.Sleep(2000);
    return 0;
}

}  // namespace

int RestoreKrvImage(Reporter& reporter, const JobOptions& options) {
    RestoreRun run(reporter, options);
    run.dwStartTime = Host().clock.Tick();

    int result = CheckImage(run);
    if (result == 0 && run.bFlatImage) {
        run.image->Close();
        run.image.reset();
        result = WriteFlatImage(reporter, options);
        run.device.Close();
        return result;
    }
    if (result == 0 && !ImageMatchesChecksum(reporter, options.imageFile, *run.image))
        result = -1;
    if (result == 0)
        result = WriteTarget(run);

    run.workBuffer.reset();
    if (run.image) {
        run.image->Close();
        run.image.reset();
    }
    if (result != 0)
        run.device.Mount();
    run.device.Close();
    return result;
}

// The KRV restore: lays a fresh FAT16 partition onto the target disk, copies the
// image's root directory and data area behind the new FAT area, and rebuilds the FAT
// and every directory entry's first cluster for the target's cluster size.
//
// Every test that can refuse the image runs before the store is dismounted, among
// them a dry run of the directory fix-up over the image file itself, so that a
// refused image leaves the disk as it was.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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
#include "restore/image_probe.h"
#include "restore/restore.h"
#include "restore/target_layout.h"

namespace {

constexpr u32 COPY_CHUNK_SECTORS = 16;
constexpr u32 BIOS_TEXT_BYTES = 256;
constexpr char DEFAULT_TARGET_BIOS[] = "B52N7";
// Paths of a directory walk are 256 characters; at two characters a level no tree
// that a capture can walk is deeper than this.
constexpr u32 MAX_DIRECTORY_DEPTH = 128;

// Where FixupDirectory finds the directories, and the numbers it renumbers by.
// Without a device it reads the image file at the place that the copy puts on each
// target sector, and writes nothing: the dry run that checks the tree before the
// disk is touched.
struct FixupContext {
    Reporter* reporter;
    DiskDevice* pDevice;
    File* pImage;
    u32 dwImageRootSector;  // file sector copied to dwRootDirSector
    u32 dwRootDirSector;
    u32 dwCopyEnd;  // target sector behind the last one copied
    u32 dwBytesPerSector;
    u32 dwSectorsPerCluster;  // the target's
    u32 dwClusterRatio;
    u32 dwDataSector;
    u32 dwLastCluster;
    u8* pFat;
    u32 dwDepth;
};

u16 FatEntry(const u8* fat, u32 cluster) {
    return LoadLe16(fat + 2 * cluster);
}
void SetFatEntry(u8* fat, u32 cluster, u16 value) {
    StoreLe16(fat + 2 * cluster, value);
}

bool ReadDirectorySectors(FixupContext& ctx, u32 start, u32 count, u8* buffer, u32 size) {
    if (ctx.pDevice != nullptr)
        return ctx.pDevice->ReadSectors(start, count, buffer, size);
    u64 fileSector = static_cast<u64>(ctx.dwImageRootSector) + (start - ctx.dwRootDirSector);
    u64 bytes = static_cast<u64>(count) * ctx.dwBytesPerSector;
    if (!ctx.pImage->Seek(static_cast<i64>(fileSector * ctx.dwBytesPerSector), SEEK_SET)) {
        return false;
    }
    return ctx.pImage->Read(buffer, 1, bytes) == bytes;
}

bool WriteDirectorySectors(FixupContext& ctx, u32 start, u32 count, const u8* buffer, u32 size) {
    if (ctx.pDevice == nullptr)
        return true;
    return ctx.pDevice->WriteSectors(start, count, buffer, size);
}

// Renumbers the first clusters of one directory's entries for the target's cluster
// size, chains each run in the FAT, and descends into subdirectories. 0 or -1.
int FixupDirectory(FixupContext& ctx, u32 dwStartSector, u32 dwSectorCount) {
    const u32 bps = ctx.dwBytesPerSector;
    const u32 clusterBytes = ctx.dwSectorsPerCluster * bps;
    // A directory that reaches past the copied data would be read from stale sectors.
    if (dwStartSector < ctx.dwRootDirSector ||
        static_cast<u64>(dwStartSector) + dwSectorCount > ctx.dwCopyEnd) {
        ctx.reporter->Debug(1, TextId::DirectoryOutsideImage,
                            static_cast<unsigned long>(dwStartSector),
                            static_cast<unsigned long>(dwSectorCount));
        return -1;
    }
    // One zero sector more than the directory ends the walk of a directory whose
    // every slot is used.
    u64 bufferBytes64 = (static_cast<u64>(dwSectorCount) + 1) * bps;
    std::unique_ptr<u8[]> buffer;
    if (bufferBytes64 <= 0xFFFFFFFFu)
        buffer.reset(new (std::nothrow) u8[bufferBytes64]());
    if (!buffer) {
        ctx.reporter->Console(TextId::FixupAllocFailed);
        return -1;
    }
    const u32 bufferBytes = static_cast<u32>(bufferBytes64);
    if (!ReadDirectorySectors(ctx, dwStartSector, dwSectorCount, buffer.get(), bufferBytes)) {
        ctx.reporter->Console(TextId::FixupReadFailed, static_cast<unsigned long>(dwStartSector),
                              dwSectorCount, bufferBytes);
        return -1;
    }

    for (u8* e = buffer.get(); ClassifyDirEntry(e) != DirEntryKind::End; e += DIR_ENTRY_SIZE) {
        const DirEntryKind kind = ClassifyDirEntry(e);
        // Long-name entries own no clusters; so does any entry of the long-name form,
        // a dot entry of that form included.
        if (kind == DirEntryKind::Deleted || HasLongNameAttr(e))
            continue;
        DirEntry entry;
        ParseDirEntry(e, &entry);
        // The directory bit of the dot entries counts too: ".." names the parent.
        const bool isDirectory = (entry.bAttr & ATTR_DIRECTORY) != 0;
        const u32 size = entry.dwFileSize;
        // The image keeps a subdirectory's length here; FAT wants 0 in every one.
        if (isDirectory)
            SetEntryFileSize(e, 0);
        const u32 oldFirst = entry.wFirstCluster;
        if (oldFirst == 0) {
            // Every folder of the layout has a run; one at cluster 0 would name the
            // root directory on the restored disk (".." of a first-level folder does).
            if (isDirectory && kind != DirEntryKind::Dot) {
                ctx.reporter->Debug(1, TextId::FolderNamesRoot);
                return -1;
            }
            continue;
        }

        // Computed in 32 bits and checked before anything is stored, so that a damaged
        // entry can neither wrap onto another file's clusters nor reach past the FAT.
        const u32 first = oldFirst < 2 ? 0 : (oldFirst - 2) * ctx.dwClusterRatio + 2;
        if (first < 2 || first > ctx.dwLastCluster) {
            ctx.reporter->Debug(1, TextId::ClusterDoesNotFit, oldFirst);
            return -1;
        }
        SetEntryFirstCluster(e, static_cast<u16>(first));
        if (kind == DirEntryKind::Dot)
            continue;

        u32 run = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
        if (run == 0)
            run = 1;
        if (run > ctx.dwLastCluster - first + 1) {
            ctx.reporter->Debug(1, TextId::RunDoesNotFit, static_cast<unsigned long>(run), first);
            return -1;
        }
        const u32 last = first + run - 1;
        for (u32 c = first; c <= last; ++c) {
            // Runs of a KRV image never share a cluster; one that does is damaged and
            // would cross-link the restored files (or loop back into a parent).
            if (FatEntry(ctx.pFat, c) != 0) {
                ctx.reporter->Debug(1, TextId::ClusterClaimedTwice, c);
                return -1;
            }
        }
        for (u32 c = first; c < last; ++c) SetFatEntry(ctx.pFat, c, static_cast<u16>(c + 1));
        SetFatEntry(ctx.pFat, last, FAT_END);

        if (isDirectory && size != 0) {
            if (ctx.dwDepth >= MAX_DIRECTORY_DEPTH) {
                ctx.reporter->Debug(1, TextId::DirectoriesTooDeep, MAX_DIRECTORY_DEPTH);
                return -1;
            }
            u32 sectors = size / bps + (size % bps != 0 ? 1 : 0);
            ++ctx.dwDepth;
            int result = FixupDirectory(
                ctx, ctx.dwDataSector + (first - 2) * ctx.dwSectorsPerCluster, sectors);
            --ctx.dwDepth;
            if (result != 0)
                return -1;
        }
    }

    if (!WriteDirectorySectors(ctx, dwStartSector, dwSectorCount, buffer.get(), bufferBytes)) {
        ctx.reporter->Console(TextId::FixupWriteFailed, static_cast<unsigned long>(dwStartSector),
                              dwSectorCount, bufferBytes);
        return -1;
    }
    return 0;
}

void ToUpperAscii(char* text) {
    for (; *text != 0; ++text) {
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
    }
}

bool IsPowerOfTwo(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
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
    u64 qwFileSize = 0;
    u32 headerSectors = 0;
    u32 imageSectorSize = 0;
    u32 imageSectors = 0;
    u8 ih[IMAGE_HEADER_SIZE] = {};
    u8 imageMbr[KRV_SECTOR_SIZE] = {};
    u8 targetMbr[KRV_SECTOR_SIZE] = {};
    u8 imageBoot[KRV_SECTOR_SIZE] = {};
    u8 targetBoot[KRV_SECTOR_SIZE] = {};
    TargetGeometry geometry{};
    TargetLayout layout{};
    bool bFlatImage = false;
};

bool HasName(const wchar_t* name) {
    return name != nullptr && name[0] != 0;
}

int Fail(RestoreRun& run, TextId message) {
    run.reporter->Error(message);
    return -1;
}

bool ReadBlockAt(RestoreRun& run, u64 sector, u8* block) {
    if (!run.image->Seek(static_cast<i64>(sector * run.imageSectorSize), SEEK_SET))
        return false;
    return run.image->Read(block, 1, KRV_SECTOR_SIZE) == KRV_SECTOR_SIZE;
}

FixupContext MakeFixupContext(RestoreRun& run, DiskDevice* device) {
    const TargetLayout& l = run.layout;
    FixupContext ctx{};
    ctx.reporter = run.reporter;
    ctx.pDevice = device;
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
    if (!run.image->Seek(0, SEEK_END))
        return Fail(run, TextId::ImageFileOperationError);
    i64 size = run.image->Tell();
    const u32 deviceBps = run.device.dwBytesPerSector;
    if (size < 0 || deviceBps == 0 || static_cast<u64>(size) % deviceBps != 0) {
        return Fail(run, TextId::InvalidImageFileCrLf);
    }
    run.qwFileSize = static_cast<u64>(size);
    if (!run.image->Seek(0, SEEK_SET))
        return Fail(run, TextId::ImageFileOperationError);

    ImageHeader header{};
    switch (ProbeImageHeader(*run.image, *run.reporter, run.ih)) {
        case ProbeResult::ReadFailed:
        case ProbeResult::Invalid:
            return -1;  // the probe has shown its message
        case ProbeResult::NoHeader:
            run.headerSectors = 0;
            run.imageSectorSize = KRV_SECTOR_SIZE;
            memcpy(run.imageMbr, run.ih, KRV_SECTOR_SIZE);
            break;
        case ProbeResult::Valid:
            ParseImageHeader(run.ih, &header);
            run.headerSectors = KRV_HEADER_SECTORS;
            run.imageSectorSize = header.sectorSize;
            if (!BiosSupported(*run.reporter, run.options->debug, header)) {
                return Fail(run, TextId::SystemNotSupported);
            }
            if (header.imageKind == IMAGE_FLAT) {
                run.bFlatImage = true;
                return 0;
            }
            break;
    }

    // The restore moves 512-byte sectors between file, buffers and disk; other sizes
    // would misplace every position the layout computes.
    if (run.imageSectorSize != KRV_SECTOR_SIZE || deviceBps != KRV_SECTOR_SIZE) {
        return Fail(run, TextId::InvalidImageFileCrLf);
    }
    // A file cut short in transfer: its data area would be copied incomplete.
    if (run.headerSectors != 0 &&
        (run.qwFileSize - IMAGE_HEADER_SIZE) / KRV_SECTOR_SIZE < header.sectorCount) {
        return Fail(run, TextId::InvalidImageFileCrLf);
    }

    if (run.headerSectors != 0 &&
        !ReadBlockAt(run, KrvFileSector(run.headerSectors, KRV_MBR_SECTOR), run.imageMbr)) {
        return Fail(run, TextId::ImageMbrReadFailed);
    }
    memcpy(run.targetMbr, run.imageMbr, KRV_SECTOR_SIZE);
    PartitionEntry imagePartition;
    ParsePartitionEntry(run.imageMbr, 0, &imagePartition);
    if (imagePartition.bootFlag != MBR_BOOT_ACTIVE ||
        imagePartition.startSector > MBR_CHS_SECTOR_MAX) {
        return Fail(run, TextId::ImageMbrInvalid);
    }
    const u64 imageSectors = run.qwFileSize / run.imageSectorSize;
    if (imageSectors > run.device.dwTotalSectors) {
        return Fail(run, TextId::TargetTooSmallFatal);
    }
    run.imageSectors = static_cast<u32>(imageSectors);
    const u64 bootSector = static_cast<u64>(imagePartition.lba) + run.headerSectors;
    if (!ReadBlockAt(run, bootSector, run.imageBoot)) {
        return Fail(run, TextId::ImagePbrReadFailed);
    }
    memcpy(run.targetBoot, run.imageBoot, KRV_SECTOR_SIZE);
    // Each image cluster must become a whole number of target clusters, and the
    // boot sector must describe at least one FAT of 512-byte sectors behind itself
    // and a root directory: without them the copy would start from the wrong sector
    // and lay a volume out of stray bytes.
    const VolumeGeometry image = DeriveGeometry(run.imageBoot);
    if (image.bytesPerSector != KRV_SECTOR_SIZE || image.sectorsPerCluster < 2 ||
        !IsPowerOfTwo(image.sectorsPerCluster) || image.fatCount == 0 ||
        image.sectorsPerFat == 0 || image.rootEntries == 0 ||
        KrvRestoreFatSector(image) <= imagePartition.lba) {
        return Fail(run, TextId::InvalidImageFileCrLf);
    }

    run.geometry = {run.device.dwCylinders, run.device.dwHeads, run.device.dwSectorsPerTrack};
    switch (ComputeTargetLayout(run.geometry, run.imageBoot, run.headerSectors, run.imageSectors,
                                &run.layout)) {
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

    if (HasName(run.pbrFile) && !InsertPBRCode(run.targetBoot, run.pbrFile)) {
        return Fail(run, TextId::PbrCodeReadFailed);
    }
    return 0;
}

// Writes the MBR and the boot sector, copies the image's root directory and data
// area, and rebuilds the FAT and the directories on the disk.
int WriteTarget(RestoreRun& run) {
    const TargetLayout& l = run.layout;
    const u32 bps = run.device.dwBytesPerSector;
    run.device.Dismount();
    if (!run.device.WriteSectors(0, 1, run.targetMbr, KRV_SECTOR_SIZE)) {
        return Fail(run, TextId::MbrWriteFailed);
    }

    FillTargetBootSector(l, run.geometry, Host().clock.Tick(), run.targetBoot);
    u8* work = run.workBuffer.get();
    memset(work, 0, static_cast<size_t>(l.reservedSectors) * bps);
    memcpy(work, run.targetBoot, KRV_SECTOR_SIZE);
    if (!run.device.WriteSectors(l.partitionStart, l.reservedSectors, work, run.dwWorkBytes)) {
        return Fail(run, TextId::PbrWriteFailed);
    }

    run.reporter->Status(TextId::ExtractingImage);
    const u32 imageBps = DeriveGeometry(run.imageBoot).bytesPerSector;
    if (!run.image->Seek(static_cast<i64>(static_cast<u64>(l.imageRootSector) * imageBps),
                         SEEK_SET)) {
        return Fail(run, TextId::ImageFileOperationError);
    }
    run.reporter->Status(TextId::RestoreCopyingAreas);
    u32 done = 0;
    ProgressMeter progress(*run.reporter, l.copySectors);
    while (done < l.copySectors) {
        if (Host().interrupts.Signal() != 0) {
            return Fail(run, TextId::OperationInterrupted);
        }
        u32 n =
            l.copySectors - done < COPY_CHUNK_SECTORS ? l.copySectors - done : COPY_CHUNK_SECTORS;
        if (run.image->Read(work, imageBps, n) != n) {
            return Fail(run, TextId::DataReadFailed);
        }
        if (!run.device.WriteSectors(l.rootDirSector + done, n, work, n * bps)) {
            return Fail(run, TextId::DataWriteFailed);
        }
        done += n;
        progress.Advance(n);
    }
    run.reporter->ProgressLine(TextId::ProgressLineWipe);

    memset(work, 0, run.dwWorkBytes);
    SetFatEntry(work, 0, KRV_FAT_ENTRY0);
    SetFatEntry(work, 1, KRV_FAT_ENTRY1);
    run.reporter->Status(TextId::PostProcessing);
    FixupContext fixup = MakeFixupContext(run, &run.device);
    if (FixupDirectory(fixup, l.rootDirSector, l.rootDirSectors) != 0) {
        return Fail(run, TextId::FixupFailed);
    }
    // Every copy the boot sector declares, so that no copy keeps stale bytes.
    const u32 fatBytes = static_cast<u32>(l.fatSectors) * bps;
    for (u32 k = 0; k < l.numFats; ++k) {
        if (!run.device.WriteSectors(l.firstFatSector + k * l.fatSectors, l.fatSectors, work,
                                     fatBytes)) {
            return Fail(run, TextId::FatWriteFailed);
        }
    }
    // What was written must be on the disk before success is reported.
    if (!run.device.Flush()) {
        return Fail(run, TextId::FatWriteFailed);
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

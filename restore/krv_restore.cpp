// The KRV restore: lays a fresh FAT16 partition onto the target disk, copies the
// image's root directory and data area behind the new FAT area, and rebuilds the FAT
// and every directory entry's first cluster for the target's cluster size.
//
// Every test that can refuse the image runs before the store is dismounted, among
// them a dry run of the directory fix-up (restore/krv_fixup.h) over the image file
// itself, so that a refused image leaves the disk as it was. The dry run builds the
// target's FAT and notes where every directory lies and the digest of each; the copy
// then reads the file once from its first byte to its end, hashes it on the way when
// there is a digest to match, finds the header, MBR and boot sector the checks read
// and every directory the dry run read unchanged, and renumbers each directory on
// the way, so that every sector of the target is written once, from the bytes the
// hash saw, and nothing is read back. The MBR, whose boot signature makes the disk a
// volume, is written only when the whole image matched.
//
// An image from a stream (standard input) is read once, front to back, and has no
// dry run: its length is the one its header declares, its head comes from the bytes
// the stream keeps of its start, and its directories are renumbered, their runs
// chained and their subdirectories found as their sectors pass (PassFixup). Damage
// found on the way stops the copy with the disk left without its boot signature.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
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
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "restore/image_checks.h"
#include "restore/image_checksum.h"
#include "restore/image_open.h"
#include "restore/krv_fixup.h"
#include "restore/restore.h"
#include "restore/target_layout.h"
#include "restore/target_writes.h"

namespace {

// Sectors of data per read and write: large enough that the file and the device take
// them without gathering them first.
constexpr u32 COPY_CHUNK_SECTORS = 2048;
// The copy reports its progress as if it moved this many sectors at a time, so that
// the percentages do not depend on the size of its chunks.
constexpr u32 PROGRESS_STEP_SECTORS = 16;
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
    CompressedImage* compressed = nullptr;  // image, when it is stored as a zstd stream
    bool readOnce = false;                  // the stored image can be read only once
    // With a digest to match, the copy reads into these and the work buffer in turn:
    // some are hashed while another is filled.
    std::unique_ptr<u8[]> workBuffer;
    std::unique_ptr<u8[]> spareBuffers[PassCheck::BUFFERS - 1];
    size_t ring = 1;  // the buffers taken in turn: the work buffer, then the spares
    u32 dwWorkBytes = 0;
    std::optional<Sha256Digest> expected;  // the digest the image must have
    std::unique_ptr<u8[]> fat;             // one copy, built by the dry run
    std::vector<u8> imageFat;              // the image's own (its first copy), as held
    u32 dwFatBytes = 0;
    ImageFacts facts;
    u32 imageSectors = 0;
    u8 targetMbr[KRV_SECTOR_SIZE] = {};
    u8 targetBoot[KRV_SECTOR_SIZE] = {};
    TargetGeometry geometry{};
    TargetLayout layout{};
    bool bFlatImage = false;
    bool bStream = false;                // read once, in order: no dry run
    std::vector<DirExtent> directories;  // sorted by first sector
    std::optional<PassFixup> passFixup;  // a stream's fix-up in the copy's pass
};

bool HasName(const wchar_t* name) {
    return name != nullptr && name[0] != 0;
}

int Fail(RestoreRun& run, TextId message) {
    run.reporter->Error(message);
    return -1;
}

FixupContext MakeFixupContext(RestoreRun& run) {
    const TargetLayout& l = run.layout;
    FixupContext ctx{};
    ctx.reporter = run.reporter;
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
    ctx.pFat = run.fat.get();
    ctx.pImageFat = run.imageFat.empty() ? nullptr : run.imageFat.data();
    ctx.dwImageFatEntries = static_cast<u32>(run.imageFat.size() / 2);
    return ctx;
}

// The image's MBR and boot sector, the size tests and the target layout with the
// boot code of the MBR.
int CheckLayout(RestoreRun& run) {
    const u32 deviceBps = run.device.dwBytesPerSector;
    ImageFacts& facts = run.facts;
    // An image of the layout's sectors on a disk of others: the disk is the reason.
    if (facts.imageSectorSize == KRV_SECTOR_SIZE && deviceBps != KRV_SECTOR_SIZE) {
        run.reporter->Error(TextId::DiskSectorSizeMismatch, run.options->deviceNumber, deviceBps,
                            facts.imageSectorSize);
        return -1;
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
    return 0;
}

// The dry run: the whole tree, read from the file, checked and chained in the one
// FAT, which every copy is written from; then the boot code of the boot sector.
int DryRun(RestoreRun& run) {
    run.dwFatBytes = run.device.dwBytesPerSector * run.layout.fatSectors;
    run.fat.reset(new (std::nothrow) u8[run.dwFatBytes]());
    if (!run.fat)
        return Fail(run, TextId::FatalAllocation);
    if (ReadImageFat(*run.reporter, *run.image, run.facts, &run.imageFat) != 0)
        return -1;

    FixupContext dryRun = MakeFixupContext(run);
    if (FixupDirectory(dryRun, run.layout.rootDirSector, run.layout.rootDirSectors) != 0) {
        return Fail(run, TextId::FixupFailed);
    }
    StoreLe16(run.fat.get(), KRV_FAT_ENTRY0);
    StoreLe16(run.fat.get() + 2, KRV_FAT_ENTRY1);
    std::sort(run.directories.begin(), run.directories.end(),
              [](const DirExtent& a, const DirExtent& b) { return a.first < b.first; });

    if (HasName(run.pbrFile) && !InsertPBRCode(run.targetBoot, run.pbrFile)) {
        return Fail(run, TextId::PbrCodeReadFailed);
    }
    return 0;
}

// A stream has no length: the image is as long as its header declares. One without
// a header, or whose header declares no sectors, is refused.
int StreamLength(RestoreRun& run) {
    ImageFacts& facts = run.facts;
    if (!facts.hasHeader || facts.header.sectorCount == 0)
        return Fail(run, run.compressed != nullptr && !run.readOnce
                             ? TextId::CompressedImageWithoutHeader
                             : TextId::KrvImageFromStream);
    facts.fileSize =
        IMAGE_HEADER_SIZE + static_cast<u64>(facts.header.sectorCount) * facts.imageSectorSize;
    return 0;
}

// In place of the dry run for a stream: the FAT to chain the runs in as the
// directories pass, and the boot code of the boot sector.
int PrepareStream(RestoreRun& run) {
    run.dwFatBytes = run.device.dwBytesPerSector * run.layout.fatSectors;
    run.fat.reset(new (std::nothrow) u8[run.dwFatBytes]());
    if (!run.fat)
        return Fail(run, TextId::FatalAllocation);
    // The image's FAT passes by before the root directory: the head's read keeps it.
    run.imageFat.assign(static_cast<size_t>(LocateImageFat(run.facts).sectors) * KRV_SECTOR_SIZE,
                        0);
    run.passFixup.emplace(MakeFixupContext(run), run.layout.rootDirSectors);
    if (HasName(run.pbrFile) && !InsertPBRCode(run.targetBoot, run.pbrFile)) {
        return Fail(run, TextId::PbrCodeReadFailed);
    }
    return 0;
}

// Opening, header, BIOS check, the flat hand-off, the image's MBR and boot sector,
// the target layout and the dry run: everything that can refuse the image. Nothing
// is written.
int CheckImage(RestoreRun& run) {
    if (!run.device.Open(run.options->deviceNumber)) {
        return Fail(run, TextId::DeviceInaccessible);
    }
    if (!ImageSourceUsable(*run.reporter, *run.options))
        return -1;
    OpenedImage opened = OpenImageForReading(*run.reporter, run.imageFile, run.options);
    if (opened.opening == ImageOpening::NotOpened) {
        run.reporter->Error(TextId::ImageOpenForReadFailed, run.imageFile);
        return -1;
    }
    if (opened.opening == ImageOpening::Refused)
        return -1;
    run.compressed = opened.compressed;
    run.readOnce = ReadOnlyOnce(opened);
    run.image = std::move(opened.file);
    ImageFacts& facts = run.facts;
    // Whole image sectors: a disk of other sectors is judged by the layout's checks,
    // and a flat image by the flat write.
    if (CheckImageStart(*run.reporter, *run.image, KRV_SECTOR_SIZE, &facts) != 0)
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
    run.bStream = run.image->Sequential();
    if (run.bStream && StreamLength(run) != 0)
        return -1;
    if (CheckLayout(run) != 0)
        return -1;
    return run.bStream ? PrepareStream(run) : DryRun(run);
}

// The digest the image must have, if any: refused before anything is written when
// it cannot be had, and with -checkfirst the whole image hashed now.
int ExpectImage(RestoreRun& run) {
    // The check before the copy would need a second reading of the image.
    if (run.readOnce && run.options->checkFirst)
        return Fail(run, TextId::CheckFirstFromStream);
    Sha256Digest digest;
    switch (ReadExpectedDigest(*run.reporter, *run.options, &digest)) {
        case ExpectedDigest::None:
            return 0;
        case ExpectedDigest::Refused:
            return -1;
        case ExpectedDigest::Given:
            break;
    }
    run.expected = digest;
    if (run.options->checkFirst &&
        !StoredImageMatches(*run.reporter, run.imageFile, *run.image, run.compressed, digest))
        return -1;
    return 0;
}

// Advances progress to done sectors in steps of PROGRESS_STEP_SECTORS (the last of
// total may be shorter); *reported is the count it has reached.
void AdvanceInSteps(ProgressMeter& progress, u32* reported, u32 done, u32 total) {
    while (*reported + PROGRESS_STEP_SECTORS <= done) {
        progress.Advance(PROGRESS_STEP_SECTORS);
        *reported += PROGRESS_STEP_SECTORS;
    }
    if (done == total && *reported < total) {
        progress.Advance(total - *reported);
        *reported = total;
    }
}

// Writes the n sectors of data in buffer to the target at sector at.
int WriteDataChunk(RestoreRun& run, TargetWriter& writer, const u8* buffer, u32 at, u32 n) {
    const u32 bps = run.device.dwBytesPerSector;
    if (!writer.Write(at, n, buffer, n * bps))
        return Fail(run, TextId::DataWriteFailed);
    return 0;
}

// Writes the n renumbered sectors of a directory in buffer at sector at.
int WriteDirectoryChunk(RestoreRun& run, TargetWriter& writer, const u8* buffer, u32 at, u32 n) {
    const u32 bps = run.device.dwBytesPerSector;
    if (!writer.Write(at, n, buffer, n * bps)) {
        run.reporter->Console(TextId::FixupWriteFailed, static_cast<unsigned long>(at), n,
                              (n + 1) * bps);
        return Fail(run, TextId::FixupFailed);
    }
    return 0;
}

// The buffer the pass reads its next piece into; *turn counts the pieces.
u8* PassBuffer(RestoreRun& run, u32* turn) {
    const size_t k = (*turn)++ % run.ring;
    return k == 0 ? run.workBuffer.get() : run.spareBuffers[k - 1].get();
}

// The directory being copied: its sectors as the copy reads them are hashed and
// must be the ones the dry run built the FAT from.
struct DirectoryInPass {
    const DirExtent* extent = nullptr;
    std::optional<Sha256Stream> hash;
    bool ended = false;
    // The chunk as renumbered: a copy of the pass's buffer, which the image's hash
    // may still be reading, so that the pass never waits for the hash to catch up.
    std::unique_ptr<u8[]> renumbered;
    size_t renumberedBytes = 0;
};

// Copies the n sectors of a directory read into buffer: hashed as read, renumbered
// in a copy of the pass's buffer, which the image's hash may still be reading (so
// that the pass never waits for the hash to catch up), and written at sector at.
// Without a dry run they are fixed up here; otherwise, once its last sector is in,
// its digest is compared with the dry run's.
int CopyDirectoryChunk(RestoreRun& run, TargetWriter& writer, DirectoryInPass& dir,
                       const u8* buffer, u32 at, u32 n) {
    const u32 bytes = n * run.device.dwBytesPerSector;
    if (dir.renumberedBytes < bytes) {
        dir.renumbered.reset(new (std::nothrow) u8[bytes]);
        dir.renumberedBytes = dir.renumbered ? bytes : 0;
        if (!dir.renumbered)
            return Fail(run, TextId::FatalAllocation);
    }
    u8* renumbered = dir.renumbered.get();
    memcpy(renumbered, buffer, bytes);
    if (run.passFixup) {
        if (!run.passFixup->Add(renumbered, bytes, at + n))
            return writer.Stop(TextId::FixupFailed);
        return WriteDirectoryChunk(run, writer, renumbered, at, n);
    }
    if (!dir.hash->Add(buffer, bytes))
        return writer.Abandon(TextId::ImageChangedWhileCopied);
    if (at + n == dir.extent->first + dir.extent->count) {
        Sha256Digest read;
        if (!dir.hash->Finish(&read) || read != dir.extent->digest)
            return writer.Abandon(TextId::ImageChangedWhileCopied);
    }
    if (!RenumberEntries(MakeFixupContext(run), renumbered, bytes, &dir.ended))
        return Fail(run, TextId::FixupFailed);
    return WriteDirectoryChunk(run, writer, renumbered, at, n);
}

// The directories of the copy in the order of their sectors: the dry run's, or those
// a stream's fix-up finds on the way.
class DirectoryCursor {
  public:
    explicit DirectoryCursor(RestoreRun& run) : run_(run) {}

    // The first sector of the next directory into *first; false when none is left.
    bool Upcoming(u32* first) const {
        if (run_.passFixup) {
            const DirPlace* place = run_.passFixup->Upcoming();
            if (place != nullptr)
                *first = place->first;
            return place != nullptr;
        }
        if (next_ >= run_.directories.size())
            return false;
        *first = run_.directories[next_].first;
        return true;
    }
    // Begins the next directory in dir; its sector count.
    u32 Begin(DirectoryInPass& dir) {
        dir.ended = false;
        if (run_.passFixup) {
            const u32 count = run_.passFixup->Upcoming()->count;
            run_.passFixup->Begin();
            return count;
        }
        dir.extent = &run_.directories[next_++];
        dir.hash.emplace();
        return dir.extent->count;
    }

  private:
    RestoreRun& run_;
    size_t next_ = 0;
};

// Where the pass stands in the directories as it writes what it read.
struct PassPlace {
    u32 dirEnd = 0;  // behind the directory being copied, if any
    DirectoryInPass dir;
    u32 reported = 0;
};

// Writes the n sectors read into buffer for sector at on, each part as what it is:
// the parts of directories renumbered, the data as it is, split where a directory
// the dry run found (or a stream's fix-up noted) begins or ends.
int WriteReadPiece(RestoreRun& run, TargetWriter& writer, DirectoryCursor& dirs, PassPlace& place,
                   ProgressMeter& progress, const u8* buffer, u32 at, u32 n) {
    const TargetLayout& l = run.layout;
    for (u32 done = 0; done < n;) {
        // An interrupt stops the copy before its next write.
        if (done != 0 && Host().interrupts.Signal() != 0)
            return writer.Stop(TextId::OperationInterrupted);
        const u32 sector = at + done;
        u32 upcoming = 0;
        if (sector >= place.dirEnd && dirs.Upcoming(&upcoming)) {
            // The dry run found the directories apart from each other; one that began
            // behind this point would be copied without its renumbering.
            if (upcoming < sector)
                return Fail(run, TextId::FixupFailed);
            if (upcoming == sector)
                place.dirEnd = sector + dirs.Begin(place.dir);
        }
        const bool directory = sector < place.dirEnd;
        u32 part = std::min(n - done, (directory ? place.dirEnd : at + n) - sector);
        if (!directory && dirs.Upcoming(&upcoming) && upcoming < sector + part)
            part = upcoming - sector;
        const u8* bytes = buffer + static_cast<size_t>(done) * KRV_SECTOR_SIZE;
        const int written = directory
                                ? CopyDirectoryChunk(run, writer, place.dir, bytes, sector, part)
                                : WriteDataChunk(run, writer, bytes, sector, part);
        if (written != 0)
            return written;
        done += part;
        AdvanceInSteps(progress, &place.reported, sector + part - l.rootDirSector, l.copySectors);
    }
    return 0;
}

// Copies the image's root directory and data area to the target in one pass over the
// file, read in whole chunks, each hashed as one piece while the next is read into
// another buffer; a chunk is written in parts that end where a directory begins or
// ends, and a directory's parts are renumbered for the target on their way. Reading
// and hashing in whole chunks, however many directories a chunk holds, keeps the
// hash fed: small pieces would make it wait for every read and write between them.
// The file stands at the image's root directory.
int CopyImage(RestoreRun& run, TargetWriter& writer, PassCheck& check) {
    const TargetLayout& l = run.layout;
    DirectoryCursor dirs(run);
    u32 turn = 0;
    PassPlace place;
    const u32 end = l.rootDirSector + l.copySectors;
    ProgressMeter progress(*run.reporter, l.copySectors);
    for (u32 at = l.rootDirSector; at < end;) {
        if (Host().interrupts.Signal() != 0)
            return writer.Stop(TextId::OperationInterrupted);
        const u32 n = std::min(COPY_CHUNK_SECTORS, end - at);
        u8* buffer = PassBuffer(run, &turn);
        if (run.image->Read(buffer, KRV_SECTOR_SIZE, n) != n) {
            // A stream that waits for its writer gives up its read to a signal.
            if (Host().interrupts.Signal() != 0)
                return writer.Stop(TextId::OperationInterrupted);
            return Fail(run, TextId::DataReadFailed);
        }
        if (!check.Add(buffer, static_cast<size_t>(n) * KRV_SECTOR_SIZE))
            return writer.Abandon(TextId::ImageChecksumMismatch);
        if (const int written = WriteReadPiece(run, writer, dirs, place, progress, buffer, at, n);
            written != 0)
            return written;
        at += n;
    }
    // Every directory a stream's fix-up found lies inside the copy and was passed.
    u32 left = 0;
    if (run.passFixup && dirs.Upcoming(&left))
        return writer.Stop(TextId::FixupFailed);
    return 0;
}

// True when the n sectors from file sector at in buffer hold, at file sector sector
// (if among them), the 512 bytes expected.
bool SameIfAmong(const u8* buffer, u64 at, u32 n, u64 sector, const u8* expected) {
    if (sector < at || sector >= at + n)
        return true;
    return memcmp(buffer + (sector - at) * KRV_SECTOR_SIZE, expected, KRV_SECTOR_SIZE) == 0;
}

// Keeps, from the n sectors from file sector at in buffer, those of the image's FAT
// that a stream's fix-up proves its runs by.
void KeepImageFat(RestoreRun& run, const u8* buffer, u64 at, u32 n) {
    if (!run.passFixup)
        return;
    const ImageFatPlace place = LocateImageFat(run.facts);
    const u64 from = std::max<u64>(at, place.firstFileSector);
    const u64 to = std::min<u64>(at + n, place.firstFileSector + place.sectors);
    if (from >= to)
        return;
    memcpy(run.imageFat.data() + (from - place.firstFileSector) * KRV_SECTOR_SIZE,
           buffer + (from - at) * KRV_SECTOR_SIZE,
           static_cast<size_t>(to - from) * KRV_SECTOR_SIZE);
}

// The pass's start: the file from its first byte up to the image's root directory,
// read and hashed. The header (or first sector), the MBR and the boot sector that the
// checks read and the layout was made from must be what it holds here, or the image
// changed since. The file stands at the root directory then; nothing is written.
int ReadImageHead(RestoreRun& run, PassCheck& check) {
    const ImageFacts& facts = run.facts;
    const u64 mbrSector = KrvFileSector(facts.headerSectors, KRV_MBR_SECTOR);
    const u64 bootSector = static_cast<u64>(facts.partition.lba) + facts.headerSectors;
    const u32 rootSector = run.layout.imageRootSector;
    if (bootSector >= rootSector || mbrSector >= rootSector)
        return Fail(run, TextId::InvalidImageFileCrLf);
    if (!run.image->Seek(0, SEEK_SET))
        return Fail(run, TextId::ImageFileOperationError);
    const u32 chunk = run.dwWorkBytes / KRV_SECTOR_SIZE;
    u32 turn = 0;
    bool same = true;
    for (u32 at = 0; at < rootSector;) {
        const u32 n = std::min(chunk, rootSector - at);
        u8* buffer = PassBuffer(run, &turn);
        // A stream gives again only the start it keeps: a head that reaches past it, or
        // a stream that ends inside it, is no image that can be restored from it.
        if (run.image->Read(buffer, KRV_SECTOR_SIZE, n) != n)
            return Fail(run, run.bStream ? TextId::InvalidImageFileCrLf : TextId::DataReadFailed);
        if (!check.Add(buffer, static_cast<size_t>(n) * KRV_SECTOR_SIZE))
            return Fail(run, TextId::ImageChecksumMismatch);
        KeepImageFat(run, buffer, at, n);
        same = same && SameIfAmong(buffer, at, n, 0, facts.ih) &&
               SameIfAmong(buffer, at, n, mbrSector, facts.imageMbr) &&
               SameIfAmong(buffer, at, n, bootSector, facts.imageBoot);
        at += n;
    }
    if (!check.Wait())
        return Fail(run, TextId::ImageChecksumMismatch);
    return same ? 0 : Fail(run, TextId::ImageChangedWhileCopied);
}

// Writes the boot sector, copies the image's root directory and data area, rebuilds
// the FAT and the directories, and puts the MBR on the disk last
// (restore/target_writes.h).
int WriteTarget(RestoreRun& run) {
    run.reporter->EnterPhase(JobPhase::Copy);
    const TargetLayout& l = run.layout;
    const u32 bps = run.device.dwBytesPerSector;
    // One copy chunk (no more than the area copied), or the reserved sectors if they
    // are more; taken only now, so that the checksum pass does not hold it too. Left
    // uncleared: the reserved sectors are cleared where they are written, and a copy
    // chunk is read before it is written.
    const u64 reservedBytes = static_cast<u64>(bps) * l.reservedSectors;
    const u64 chunkBytes = static_cast<u64>(std::min(COPY_CHUNK_SECTORS, l.copySectors)) * bps;
    run.dwWorkBytes = static_cast<u32>(reservedBytes > chunkBytes ? reservedBytes : chunkBytes);
    PassCheck check(run.expected);
    check.OverStoredBytes(run.compressed);
    run.ring = check.Checking() ? PassCheck::BUFFERS : 1;
    run.workBuffer.reset(new (std::nothrow) u8[run.dwWorkBytes]);
    if (!run.workBuffer)
        return Fail(run, TextId::FatalAllocation);
    for (size_t k = 1; k < run.ring; ++k) {
        run.spareBuffers[k - 1].reset(new (std::nothrow) u8[run.dwWorkBytes]);
        if (!run.spareBuffers[k - 1])
            return Fail(run, TextId::FatalAllocation);
    }
    if (ReadImageHead(run, check) != 0)
        return -1;
    run.device.Dismount();
    TargetWriter writer(run.device, *run.reporter, *run.options, {ReportChannel::Error, -1});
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
    run.reporter->Status(TextId::RestoreCopyingAreas);
    if (const int copied = CopyImage(run, writer, check); copied != 0)
        return copied;
    run.reporter->ProgressLine(TextId::ProgressLineWipe);
    run.reporter->Status(TextId::PostProcessing);
    if (run.passFixup) {
        StoreLe16(run.fat.get(), KRV_FAT_ENTRY0);
        StoreLe16(run.fat.get() + 2, KRV_FAT_ENTRY1);
    }
    // Every copy the boot sector declares, so that no copy keeps stale bytes.
    const u32 fatBytes = static_cast<u32>(l.fatSectors) * bps;
    for (u32 k = 0; k < l.numFats; ++k) {
        if (!writer.Write(l.firstFatSector + k * l.fatSectors, l.fatSectors, run.fat.get(),
                          fatBytes)) {
            return Fail(run, TextId::FatWriteFailed);
        }
    }
    // Everything is on the disk before the MBR that makes it a volume, and the MBR
    // only when the whole image is the one it was to be.
    if (!run.device.Flush())
        return Fail(run, TextId::FatWriteFailed);
    // A compressed image is read to the end of its stored stream: every frame's checksum.
    if (run.compressed != nullptr && !run.compressed->ReadToEnd())
        return Fail(run, TextId::DataReadFailed);
    if (!check.Matches(*run.image))
        return writer.Abandon(TextId::ImageChecksumMismatch);
    if (!writer.Finish(run.targetMbr))
        return Fail(run, TextId::MbrWriteFailed);

    // The read-back needs neither the copy's buffers nor the image.
    run.workBuffer.reset();
    for (std::unique_ptr<u8[]>& spare : run.spareBuffers) spare.reset();
    run.fat.reset();
    run.image.reset();
    if (writer.VerifyPhase() != 0)
        return -1;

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
    if (result == 0 && run.bFlatImage && run.compressed != nullptr) {
        // A compressed image is decompressed once: the flat write reads on from here.
        OpenedImage opened;
        opened.opening = ImageOpening::Opened;
        opened.compressed = run.compressed;
        opened.file = std::move(run.image);
        result = WriteOpenedFlatImage(reporter, options, std::move(opened));
        run.device.Close();
        return result;
    }
    if (result == 0 && run.bFlatImage) {
        run.image->Close();
        run.image.reset();
        result = WriteFlatImage(reporter, options);
        run.device.Close();
        return result;
    }
    if (result == 0)
        result = ExpectImage(run);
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

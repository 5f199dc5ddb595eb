#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/job_phases.h"
#include "base/progress_meter.h"
#include "capture/capture_report.h"
#include "capture/captures.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "capture/image_output.h"
#include "capture/zstd_sink.h"
#include "disk/disk_device.h"
#include "fat/fat_volume.h"
#include "format/image_header.h"
#include "format/mbr.h"
#include "platform/clock.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "platform/sparse_file.h"

namespace {

constexpr char FLAT_DEFAULT_BIOS[] = "B52H8,B52H5";
// The image grows under this name beside the old one and takes its place only when
// it is complete, so a failed capture leaves an existing image as it was.
constexpr int INT_LIMIT = 0x7FFFFFFF;

// Reads whole device sectors even into a buffer smaller than they are: the engine
// reads sector 0 and the boot sector into 512-byte buffers, which on a device of
// larger sectors hold the first bytes of the sector.
int ReadWholeSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                             u32 bufferBytes) {
    DiskDevice* device = static_cast<DiskDevice*>(volume->pOwner);
    const u64 bytes = static_cast<u64>(count) * device->dwBytesPerSector;
    if (bufferBytes >= bytes)
        return ReadSectorsCallback(volume, first, count, buffer, bufferBytes);
    if (bytes > 0xFFFFFFFFu)
        return -1;
    std::unique_ptr<u8[]> whole(new (std::nothrow) u8[bytes]);
    if (!whole || !device->ReadSectors(first, count, whole.get(), static_cast<u32>(bytes)))
        return -1;
    std::memcpy(buffer, whole.get(), bufferBytes);
    return 0;
}

// Sectors the image holds: the whole cylinders, and beyond them every sector up to the
// end of the furthest partition of the table, so that no partition is cut short when
// the geometry does not fit it; the whole device when sector 0 holds no table.
u32 SectorsToCapture(DiskDevice& device) {
    std::unique_ptr<u8[]> sector0(new (std::nothrow) u8[device.dwBytesPerSector]);
    if (!sector0 || !device.ReadSectors(0, 1, sector0.get(), device.dwBytesPerSector) ||
        MbrSignature(sector0.get()) != MBR_SIGNATURE_VALUE) {
        return device.deviceSectors;
    }
    u64 end = device.dwTotalSectors;
    for (u32 i = 0; i < MBR_PARTITION_COUNT; ++i) {
        PartitionEntry entry;
        ParsePartitionEntry(sector0.get(), i, &entry);
        if (entry.type != 0 && entry.length != 0 &&
            static_cast<u64>(entry.lba) + entry.length > end) {
            end = static_cast<u64>(entry.lba) + entry.length;
        }
    }
    // A table that claims more than the device has cannot be read past its end.
    return end < device.deviceSectors ? static_cast<u32>(end) : device.deviceSectors;
}

void BuildHeader(const DiskDevice& device, const char* targetBios, u32 sectorCount, u8* bytes) {
    ImageHeader header = NewImageHeader(IMAGE_FLAT);
    header.sectorSize = static_cast<u16>(device.dwBytesPerSector);
    header.sectorsPerTrack = static_cast<u16>(device.dwSectorsPerTrack);
    header.heads = static_cast<u16>(device.dwHeads);
    header.cylinders = device.dwCylinders;
    header.sectorCount = sectorCount;
    const char* list = targetBios != nullptr && targetBios[0] != 0 ? targetBios : FLAT_DEFAULT_BIOS;
    std::strncpy(header.targetBIOS, list, TARGET_BIOS_SIZE - 1);
    FormatImageHeader(header, bytes);
}

bool WriteHeader(File& file, const u8* bytes) {
    return file.Write(bytes, 1, IMAGE_HEADER_SIZE) == IMAGE_HEADER_SIZE;
}

// The copy reads each cylinder in pieces of this size, in two buffers taken in turn:
// one is hashed while the other is read and written.
constexpr u64 PIECE_BYTES = 1 << 20;

// The pieces a cylinder is read in: at most PIECE_BYTES, never more than the cylinder
// and at least one sector.
u32 PieceSectors(u32 chunk, u32 bytesPerSector) {
    const u64 sectors = PIECE_BYTES / bytesPerSector;
    if (sectors == 0)
        return 1;
    return sectors < chunk ? static_cast<u32>(sectors) : chunk;
}

// Everything one flat capture owns; its members release themselves. The hash is
// declared after the buffers and the file it reads, so that it stops reading first.
struct FlatCaptureRun {
    FlatCaptureRun(Reporter& r, const JobOptions& o, int zstdLevel)
        : reporter(r),
          options(o),
          imageFile(o.imageFile),
          target(o.imageFile, zstdLevel),
          device(r) {}

    int Run();
    int Check();
    int Prepare();
    int AllocateBuffers();
    int MountSource();
    int Copy();
    int CopySectors();
    int Finish();
    int FinishHash();
    bool Store(const u8* buffer, u32 bytes);
    bool Pass(const u8* buffer, u32 bytes);
    bool StartCompression();
    int End(int result);

    // The one way out of a phase: text on its channel, the result.
    template <typename... Args>
    int Fail(int result, ReportChannel channel, TextId text, Args... args) {
        reporter.Send(channel, text, args...);
        return result;
    }
    // The result of putting the image in place, with the text of a failure.
    int Placed(ImagePlacement placement) {
        switch (placement) {
            case ImagePlacement::Placed:
                return 0;
            case ImagePlacement::OlderKept:
                return Fail(3, ReportChannel::Error, TextId::ImageOpenForWriteFailed, imageFile);
            case ImagePlacement::ImageWithoutCompanions:
                return Fail(3, ReportChannel::Error, TextId::ImagePlacedWithoutChecksum, imageFile);
        }
        return 3;
    }
    // A header that did not reach the file, with the full medium named when it is.
    int FailHeaderWrite() {
        reporter.Error(TextId::CaptureHeaderWriteFailed, static_cast<long>(IMAGE_HEADER_SIZE));
        ReportNoSpace(reporter, *file);
        return 3;
    }

    Reporter& reporter;
    const JobOptions& options;
    const wchar_t* imageFile;
    u32 start = 0;
    // The partial file beside the image's name, or standard output, which takes the
    // image front to back: the final header first, and no holes.
    ImageTarget target;
    File* file = nullptr;
    std::unique_ptr<u8[]> buffers;  // two pieces
    u32 piece = 0;
    u8 finalHeader[IMAGE_HEADER_SIZE] = {};
    // The image's bytes are hashed as they are written, and the checksum file holds
    // that digest.
    BackgroundSha256 hash;
    Sha256Digest digest;
    // A compressed image: its bytes go through the compressor to stored, which hashes
    // and writes the compressed ones; hash then takes nothing.
    std::optional<HashingSink> stored;
    std::optional<ZstdSink> packed;
    FatVolume volume{};
    u8 sector0[MOUNT_SECTOR_BYTES] = {};
    u8 bootSector[MOUNT_SECTOR_BYTES] = {};
    DiskDevice device;
    TargetBiosList targetBios;
    u64 chunk = 0;  // sectors of a cylinder
    u32 total = 0;
};

int FlatCaptureRun::Run() {
    return End(RunPhases(*this));
}

// The device, the target-BIOS list, the output file with its provisional header and
// the sectors to capture.
int FlatCaptureRun::Check() {
    if (!device.Open(options.deviceNumber, DiskAccess::ReadOnly))
        return 3;
    // Whatever the capture changes of its source (the stamp, the hidden profile
    // folder) stays in memory: the disk is only read.
    device.KeepWritesInMemory();
    targetBios = GetTargetBIOSList(reporter, options.deviceNumber);
    file = target.Open(reporter);
    if (file == nullptr)
        return Fail(3, ReportChannel::Error, TextId::ImageOpenForWriteFailed, imageFile);
    // A file gets a provisional header, so that a medium that takes nothing fails
    // here; a stream's first bytes are the final header.
    u8 header[IMAGE_HEADER_SIZE];
    BuildHeader(device, targetBios.get(), 0, header);
    if (!target.InOrder() && !WriteHeader(*file, header))
        return FailHeaderWrite();
    chunk = static_cast<u64>(device.dwHeads) * device.dwSectorsPerTrack;
    total = SectorsToCapture(device);
    reporter.Status(TextId::TotalSectors, static_cast<unsigned long>(total),
                    static_cast<unsigned long>(device.dwTotalSectors));
    if (target.ZstdLevel() > 0 && !StartCompression())
        return Fail(5, ReportChannel::Status, TextId::CaptureAllocFailed,
                    static_cast<int>(ZstdWriter::BufferBytes()));
    // A cylinder no disk has would ask for a buffer of gigabytes.
    if (ReportNoWholeCylinder(reporter, device))
        return Fail(5, ReportChannel::Status, TextId::OpenVolumeFailed);
    return 0;
}

// The buffers, the store off line and the source volume mounted by the program.
int FlatCaptureRun::Prepare() {
    if (AllocateBuffers() != 0)
        return 5;
    reporter.Status(TextId::CapturingImage);
    reporter.Status(TextId::CaptureProgressZero);
    device.Dismount();
    return MountSource();
}

int FlatCaptureRun::AllocateBuffers() {
    const u64 chunkBytes = chunk * device.dwBytesPerSector;
    // A cylinder counts at most 2^32 - 1 bytes.
    if (chunkBytes <= 0xFFFFFFFFu) {
        piece = PieceSectors(static_cast<u32>(chunk), device.dwBytesPerSector);
        buffers.reset(new (std::nothrow) u8[2 * static_cast<u64>(piece) * device.dwBytesPerSector]);
    }
    if (buffers)
        return 0;
    const u64 wanted = 2 * static_cast<u64>(piece) * device.dwBytesPerSector;
    const u64 shown = piece != 0 ? wanted : chunkBytes;
    return Fail(5, ReportChannel::Status, TextId::CaptureAllocFailed,
                static_cast<int>(shown < INT_LIMIT ? shown : INT_LIMIT));
}

int FlatCaptureRun::MountSource() {
    volume.pOwner = &device;
    volume.pfnReadSectors = ReadWholeSectorsCallback;
    volume.pfnWriteSectors = WriteSectorsCallback;
    // The volume's sectors are named in the device's sectors: a volume laid out in
    // sectors of another size would be read and written in the wrong places.
    MountFailure failure = MountFailure::None;
    if (MountVolume(&volume, sector0, bootSector, &failure) != 0) {
        ReportMountFailure(reporter, failure, sector0, bootSector);
        return Fail(5, ReportChannel::Status, TextId::OpenVolumeFailed);
    }
    ReportHiddenSectors(reporter, volume, sector0);
    if (volume.wBytesPerSector != device.dwBytesPerSector) {
        reporter.Debug(1, TextId::VolumeSectorSizeDiffers,
                       static_cast<unsigned>(volume.wBytesPerSector),
                       static_cast<unsigned>(device.dwBytesPerSector));
        return Fail(5, ReportChannel::Status, TextId::OpenVolumeFailed);
    }
    return 0;
}

// Stamps IMAGE.INI, hides the profile folder and copies the disk, all through the
// overlay of the source disk: the image holds the stamp and no folder, the disk
// keeps both as they were. A stamp written over the start of the line behind it
// changes what the header's list is read from: the list is read again from the
// stamped file then. The final header is made from it before the copy, since the
// image's hash begins with it; it is written over the provisional one at the end.
// 0 or 3.
int FlatCaptureRun::Copy() {
    if (StampsImageIni(device.byDevNum) && WriteModDate(&volume, CaptureStampTime()))
        targetBios = TargetBIOSListOf(&volume);
    WalkFailure failure = WalkFailure::None;
    if (ExcludeProfileFolder(&volume, &failure) != 0) {
        reporter.Error(TextId::ProfileHideFailed);
        ReportWalkFailure(reporter, failure);
        return 3;
    }
    BuildHeader(device, targetBios.get(), total, finalHeader);
    SealImageHeader(finalHeader);
    if (RunFacts* facts = reporter.Facts(); facts != nullptr)
        facts->image.kind = finalHeader[IH_IMAGE_KIND];
    if (packed)
        return packed->Write(finalHeader, IMAGE_HEADER_SIZE) ? CopySectors() : FailHeaderWrite();
    if (!hash.Add(finalHeader, IMAGE_HEADER_SIZE)) {
        return Fail(3, ReportChannel::Status, TextId::CaptureChunkWriteFailed,
                    static_cast<long>(IMAGE_HEADER_SIZE));
    }
    if (target.InOrder() && !WriteHeader(*file, finalHeader))
        return FailHeaderWrite();
    return CopySectors();
}

// Copies the first total sectors of the device behind the header, one cylinder at a
// time, each read in pieces into the two buffers taken in turn and handed to the
// hash in the order they stand in the file. A failure names its whole cylinder.
// 0, or 3 after its message.
int FlatCaptureRun::CopySectors() {
    const u32 bps = device.dwBytesPerSector;
    const u32 cylinder = static_cast<u32>(chunk);
    const size_t pieceBytes = static_cast<size_t>(piece) * bps;
    const i64 length = IMAGE_HEADER_SIZE + static_cast<i64>(total) * bps;
    int turn = 0;
    u32 copied = 0;
    ProgressMeter progress(reporter, total);
    while (copied < total) {
        // An interrupt ends the copy here; the unfinished image is removed at the end.
        if (Host().interrupts.Signal() != 0)
            return Fail(3, ReportChannel::Status, TextId::OperationInterrupted);
        const u32 n = total - copied < cylinder ? total - copied : cylinder;
        const u32 bytes = n * bps;
        for (u32 at = 0; at < n; at += piece, turn ^= 1) {
            const u32 m = n - at < piece ? n - at : piece;
            u8* buffer = buffers.get() + turn * pieceBytes;
            if (!device.ReadSectors(copied + at, m, buffer, m * bps)) {
                return Fail(3, ReportChannel::Status, TextId::CaptureReadFailed,
                            static_cast<unsigned long>(copied), static_cast<unsigned>(n));
            }
            // Sectors of zeros become holes of the image file, so that a mostly empty
            // disk takes only what it holds on the host; the last piece sets the
            // file's length, as a disk that ends in zeros ends the image in a hole.
            // The hash takes the zeros the holes read as.
            const bool last = copied + at + m == total;
            if (!Pass(buffer, m * bps) || (last && !target.InOrder() && !file->ExtendTo(length))) {
                reporter.Status(TextId::CaptureChunkWriteFailed, static_cast<long>(bytes));
                ReportNoSpace(reporter, *file);
                return 3;
            }
        }
        copied += n;
        progress.Advance(n);
    }
    return 0;
}

// Writes the sealed final header over the provisional one (a stream had it first),
// puts the image on the medium and takes the digest of what was written.
int FlatCaptureRun::Finish() {
    if (packed) {
        if (!packed->Finish() || !stored->Finish(&digest) || !file->Close())
            return FailHeaderWrite();
        return 0;
    }
    if (target.InOrder())
        return file->Close() ? FinishHash() : FailHeaderWrite();
    if (!file->Seek(0, SEEK_SET))
        return Fail(3, ReportChannel::Error, TextId::CaptureSeekFailed, SEEK_SET);
    // A flush that fails loses what was written: it is a failed write.
    if (!WriteHeader(*file, finalHeader) || !file->Close())
        return FailHeaderWrite();
    return FinishHash();
}

int FlatCaptureRun::FinishHash() {
    if (!hash.Finish(&digest)) {
        reporter.Debug(1, TextId::ImageHashReadFailed, target.PartialName().c_str());
        return Fail(3, ReportChannel::Error, TextId::ImageOpenForWriteFailed, imageFile);
    }
    return 0;
}

// The compressor and the sink of its bytes, for an image of the captured length.
bool FlatCaptureRun::StartCompression() {
    stored.emplace(*file, false);
    const u64 length = IMAGE_HEADER_SIZE + u64{total} * device.dwBytesPerSector;
    return stored->Allocate() && packed.emplace(*stored).Start(target.ZstdLevel(), length);
}

// One piece on its way: compressed, or hashed and stored.
bool FlatCaptureRun::Pass(const u8* buffer, u32 bytes) {
    if (packed)
        return packed->Write(buffer, bytes);
    return hash.Add(buffer, bytes) && Store(buffer, bytes);
}

// One piece behind the last: a file gets its sectors of zeros as holes.
bool FlatCaptureRun::Store(const u8* buffer, u32 bytes) {
    if (target.InOrder())
        return file->Write(buffer, 1, bytes) == bytes;
    return WriteSkippingZeroUnits(*file, buffer, bytes, device.dwBytesPerSector);
}

// On every path: the volume and the list released, the store mounted again, the
// image put in place after a capture that ended well and removed after any other,
// the device closed.
int FlatCaptureRun::End(int result) {
    ReleaseVolume(&volume);
    targetBios.reset();
    device.Mount();
    if (file != nullptr) {
        file->Close();
        file = nullptr;
        // Only a capture that ended well puts its image in place of an older one.
        if (result == 0)
            result = Placed(target.Commit(reporter, digest));
        if (result != 0)
            target.Abandon();
    }
    device.Close();
    if (result == 0) {
        reporter.Status(TextId::FlatCaptureCompleted,
                        static_cast<long>((Host().clock.Tick() - start) / 1000));
    }
    return result;
}

}  // namespace

int CaptureFlatImage(Reporter& reporter, const JobOptions& options) {
    std::optional<MinisignSecretKey> signingKey;
    if (!SigningKeyChecked(reporter, options, &signingKey))
        return 3;
    const int zstdLevel = ZstdLevelChecked(reporter, options.imageFile, options.zstdLevel);
    if (zstdLevel < 0 || OutputNameRefused(reporter, options.imageFile, signingKey.has_value())) {
        reporter.Error(TextId::ImageOpenForWriteFailed, options.imageFile);
        return 3;
    }
    FlatCaptureRun run(reporter, options, zstdLevel);
    if (signingKey)
        run.target.SignWith(&*signingKey);
    run.start = Host().clock.Tick();
    Host().disks.FlushRegistry(FLASH_DISK);
    return run.Run();
}

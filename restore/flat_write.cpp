#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/byte_order.h"
#include "base/job_phases.h"
#include "base/progress_meter.h"
#include "disk/disk_device.h"
#include "format/image_header.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "restore/image_checks.h"
#include "restore/image_checksum.h"
#include "restore/image_open.h"
#include "restore/image_probe.h"
#include "restore/restore.h"
#include "restore/target_writes.h"

namespace {

constexpr u32 CHUNK_SECTORS = 32;
constexpr u32 TRANSFER_BYTES = 16384;
// Chunks read from the image in one request: 1 MiB of sectors of 512 bytes.
constexpr u32 READ_CHUNKS = 64;

// True when length bytes are whole sectors, as an image body must be.
bool WholeSectors(u64 length, u32 bytesPerSector) {
    return length % bytesPerSector == 0;
}

// The header is 512 bytes whatever the sector size: a file of whole sectors with or
// without it may be an image. Which one it is, the probe tells; the body's length
// is tested again then.
bool MayBeImage(i64 fileLength, u32 bytesPerSector) {
    if (fileLength < 0)
        return false;
    const u64 length = static_cast<u64>(fileLength);
    return WholeSectors(length, bytesPerSector) ||
           (length >= IMAGE_HEADER_SIZE &&
            WholeSectors(length - IMAGE_HEADER_SIZE, bytesPerSector));
}

// Chunks of up to CHUNK_SECTORS sectors in TRANSFER_BYTES; a larger sector moves
// alone.
u32 ChunkSectors(u32 bytesPerSector) {
    const u32 sectors = TRANSFER_BYTES / bytesPerSector;
    if (sectors > CHUNK_SECTORS)
        return CHUNK_SECTORS;
    return sectors == 0 ? 1 : sectors;
}

// Everything one flat write owns; its members release themselves on every path.
struct FlatWriteRun {
    FlatWriteRun(Reporter& r, const JobOptions& o) : reporter(r), options(o), device(r) {}

    int Run();
    int Check();
    int ProbeBody(i64 fileLength, u64* bodyLength);
    int ProbeStream(u64* bodyLength);
    int CompareSectorSize(i64 fileLength);
    int SectorSizeMismatch(u32 imageBytesPerSector);
    int Expect();
    int Prepare();
    int ReadHeaderAgain();
    int Copy();
    u8* NextChunk(u32 n, u32 remaining);
    bool WriteChunk(u32 sector, u32 n, const u8* chunk);
    int Finish();
    bool CompleteBootBlock();

    // The one way out before the disk is touched: text on its channel, the result.
    template <typename... Args>
    int Fail(int result, ReportChannel channel, TextId text, Args... args) {
        reporter.Send(channel, text, args...);
        return result;
    }

    Reporter& reporter;
    const JobOptions& options;
    u32 start = 0;
    DiskDevice device;
    std::unique_ptr<File> file;
    CompressedImage* compressed = nullptr;  // file, when it is stored as a zstd stream
    bool readOnce = false;                  // the stored image can be read only once
    u32 bps = 0;
    u64 sectorCount = 0;
    u32 chunkSectors = 0;
    u32 readSectors = 0;  // sectors the image is read in at a time
    // readSectors sectors each: the image is read into them in turn, some hashed while
    // another is filled; one without a digest to match.
    std::unique_ptr<u8[]> buffers[PassCheck::BUFFERS];
    size_t ring = 1;
    u8* buffer = nullptr;  // the one being written from
    u32 turn = 0;
    u32 read = 0;  // sectors in the buffer from at on
    u32 at = 0;
    bool readShort = false;  // the last read ended the image's bytes early
    std::optional<TargetWriter> writer;
    std::optional<ProgressMeter> progress;
    u32 held = 0;  // sectors whose report waits for the boot block to be written
    // The image's boot block, held back until every other sector is on the disk.
    std::vector<u8> bootBlock;
    bool hasHeader = false;
    u8 header[IMAGE_HEADER_SIZE] = {};       // as the checks read it
    u8 headerAgain[IMAGE_HEADER_SIZE] = {};  // as the copy's pass reads it
    std::optional<Sha256Digest> expected;    // the digest the image must have
    std::optional<PassCheck> check;
};

int FlatWriteRun::Run() {
    return RunPhases(*this);
}

// Device, file, length, header, size and checksum: everything that can refuse the
// image. Nothing is written.
int FlatWriteRun::Check() {
    if (!device.Open(options.deviceNumber))
        return 3;
    if (!file) {
        if (!ImageSourceUsable(reporter, options))
            return 4;
        OpenedImage opened = OpenImageForReading(reporter, options.imageFile, &options);
        if (opened.opening == ImageOpening::NotOpened)
            return Fail(3, ReportChannel::Console, TextId::ImageOpenForReadFailed,
                        options.imageFile);
        if (opened.opening == ImageOpening::Refused)
            return 3;
        compressed = opened.compressed;
        readOnce = ReadOnlyOnce(opened);
        file = std::move(opened.file);
    } else if (!file->Seek(0, SEEK_SET)) {
        return Fail(3, ReportChannel::Error, TextId::ImageFileOperationError);
    }
    bps = device.dwBytesPerSector;
    u64 bodyLength = 0;
    if (file->Sequential()) {
        // A stream has no length: its header's geometry gives the body's.
        if (const int probed = ProbeStream(&bodyLength); probed != 0)
            return probed;
    } else {
        if (!file->Seek(0, SEEK_END))
            return Fail(3, ReportChannel::Console, TextId::FlatSeekFailed, SEEK_END);
        const i64 fileLength = file->Tell();
        if (const int compared = CompareSectorSize(fileLength); compared != 0)
            return compared;
        if (!MayBeImage(fileLength, bps))
            return Fail(4, ReportChannel::Console, TextId::FlatLengthMismatch);
        if (!file->Seek(0, SEEK_SET))
            return Fail(3, ReportChannel::Error, TextId::ImageFileOperationError);
        if (const int probed = ProbeBody(fileLength, &bodyLength); probed != 0)
            return probed;
    }
    if (!WholeSectors(bodyLength, bps))
        return Fail(4, ReportChannel::Console, TextId::FlatLengthMismatch);

    // An image of no sectors would leave the disk as it was and report a success.
    if (bodyLength == 0)
        return Fail(4, ReportChannel::Error, TextId::ImageHoldsNoSectors);
    reporter.Status(TextId::PerformingFlatcopy);
    sectorCount = bodyLength / bps;
    if (options.debug) {
        reporter.Console(TextId::TotalSectors, static_cast<unsigned long>(sectorCount),
                         static_cast<unsigned long>(device.dwTotalSectors));
    }
    // Every sector the device has may receive the image, the last partial cylinder too.
    if (sectorCount > device.deviceSectors)
        return Fail(4, ReportChannel::Console, TextId::FlatTargetTooSmall);
    return Expect();
}

// The digest the image must have, if any: refused before anything is written when it
// cannot be had, and with -checkfirst the whole image hashed now.
int FlatWriteRun::Expect() {
    // The check before the copy would need a second reading of the image.
    if (options.checkFirst && readOnce)
        return Fail(4, ReportChannel::Error, TextId::CheckFirstFromStream);
    Sha256Digest digest;
    switch (ReadExpectedDigest(reporter, options, &digest)) {
        case ExpectedDigest::None:
            return 0;
        case ExpectedDigest::Refused:
            return 4;
        case ExpectedDigest::Given:
            break;
    }
    expected = digest;
    if (options.checkFirst &&
        !StoredImageMatches(reporter, options.imageFile, *file, compressed, digest))
        return 4;
    return 0;
}

// Probes the header at the file's start and leaves the file at the body, whose
// length goes to *bodyLength.
int FlatWriteRun::ProbeBody(i64 fileLength, u64* bodyLength) {
    *bodyLength = static_cast<u64>(fileLength);
    switch (ProbeImageHeader(*file, reporter, header)) {
        case ProbeResult::ReadFailed:
            return 3;
        case ProbeResult::Invalid:
            return 4;
        case ProbeResult::Valid:
            hasHeader = true;
            *bodyLength -= IMAGE_HEADER_SIZE;
            return CheckFlatImageBody(reporter, header, *bodyLength) != 0 ? 4 : 0;
        case ProbeResult::NoHeader:
            break;
    }
    if (!file->Seek(0, SEEK_SET))
        return Fail(3, ReportChannel::Error, TextId::ImageFileOperationError);
    return 0;
}

// Probes the header at a stream's start, which must be there: the body is as long
// as it declares. The stream stands at the body then.
int FlatWriteRun::ProbeStream(u64* bodyLength) {
    switch (ProbeImageHeader(*file, reporter, header)) {
        case ProbeResult::ReadFailed:
            return 3;
        case ProbeResult::Invalid:
            return 4;
        case ProbeResult::NoHeader:
            return Fail(4, ReportChannel::Console,
                        compressed != nullptr && !readOnce ? TextId::CompressedImageWithoutHeader
                                                           : TextId::FlatStreamWithoutHeader);
        case ProbeResult::Valid:
            break;
    }
    hasHeader = true;
    if (LoadLe16(header + IH_SECTOR_SIZE) != bps)
        return SectorSizeMismatch(LoadLe16(header + IH_SECTOR_SIZE));
    *bodyLength =
        static_cast<u64>(LoadLe32(header + IH_SECTOR_COUNT)) * LoadLe16(header + IH_SECTOR_SIZE);
    return 0;
}

// A header's sector size other than the disk's: every position of the image (its
// partition table's among them) would land elsewhere on the disk.
int FlatWriteRun::SectorSizeMismatch(u32 imageBytesPerSector) {
    // Sectors no disk has: the image is the reason, as the inspection finds.
    if (!FlatSectorSizeValid(imageBytesPerSector))
        return Fail(4, ReportChannel::Error, TextId::InvalidImageFile);
    return Fail(4, ReportChannel::Error, TextId::DiskSectorSizeMismatch, options.deviceNumber, bps,
                imageBytesPerSector);
}

// Looks at the header of a file of fileLength bytes, when it has one, before its
// length is judged by the disk's sectors: the sector size it declares must be the
// disk's. The file stands at its start then.
int FlatWriteRun::CompareSectorSize(i64 fileLength) {
    if (fileLength < static_cast<i64>(IMAGE_HEADER_SIZE))
        return 0;
    u8 bytes[IMAGE_HEADER_SIZE] = {};
    // A header that cannot be read here is the probe's to report.
    const bool read = file->Seek(0, SEEK_SET) && file->Read(bytes, 1, sizeof bytes) == sizeof bytes;
    if (!file->Seek(0, SEEK_SET))
        return Fail(3, ReportChannel::Error, TextId::ImageFileOperationError);
    if (read && ClassifyImageHeader(bytes) == HeaderClass::Valid &&
        LoadLe16(bytes + IH_SECTOR_SIZE) != bps)
        return SectorSizeMismatch(LoadLe16(bytes + IH_SECTOR_SIZE));
    return 0;
}

// Takes the store off line, obtains the buffer and takes the boot signature off the
// disk before the first chunk (restore/target_writes.h).
int FlatWriteRun::Prepare() {
    device.Dismount();
    chunkSectors = ChunkSectors(bps);
    // The image is read READ_CHUNKS chunks at a time, straight into the buffer the
    // chunks are written from (no more than the image holds); the device still
    // receives one chunk per write.
    readSectors = chunkSectors * READ_CHUNKS;
    if (sectorCount < readSectors)
        readSectors = sectorCount == 0 ? 1 : static_cast<u32>(sectorCount);
    check.emplace(expected);
    check->OverStoredBytes(compressed);
    ring = check->Checking() ? PassCheck::BUFFERS : 1;
    for (size_t k = 0; k < ring; ++k) {
        buffers[k].reset(new (std::nothrow) u8[static_cast<size_t>(readSectors) * bps]);
        if (!buffers[k])
            return Fail(4, ReportChannel::Console, TextId::FatalAllocation);
    }
    if (const int again = ReadHeaderAgain(); again != 0)
        return again;

    writer.emplace(device, reporter, options, TargetWriter::Stops{ReportChannel::Console, 4});
    bootBlock.resize(static_cast<size_t>(writer->BootSectors()) * bps);
    progress.emplace(reporter, sectorCount);
    if (sectorCount == 0)
        return 0;
    if (Host().interrupts.Signal() != 0)
        return Fail(4, ReportChannel::Console, TextId::OperationInterrupted);
    if (!writer->Begin())
        return Fail(4, ReportChannel::Console, TextId::DiskWriteError);
    return 0;
}

// The pass begins at the file's first byte: the header is read once more, hashed,
// and must be the one the checks read. The file stands at the body then.
int FlatWriteRun::ReadHeaderAgain() {
    if (!file->Seek(0, SEEK_SET))
        return Fail(3, ReportChannel::Error, TextId::ImageFileOperationError);
    if (!hasHeader)
        return 0;
    if (file->Read(headerAgain, 1, IMAGE_HEADER_SIZE) != IMAGE_HEADER_SIZE)
        return Fail(3, ReportChannel::Console, TextId::ImgReadError);
    if (!check->Add(headerAgain, IMAGE_HEADER_SIZE))
        return Fail(4, ReportChannel::Error, TextId::ImageChecksumMismatch);
    if (memcmp(header, headerAgain, IMAGE_HEADER_SIZE) != 0)
        return Fail(4, ReportChannel::Error, TextId::ImageChangedWhileCopied);
    return 0;
}

// Every sector of the body in chunks, the boot block's kept back.
int FlatWriteRun::Copy() {
    u32 sector = 0;
    u32 remaining = static_cast<u32>(sectorCount);
    while (remaining != 0) {
        if (Host().interrupts.Signal() != 0)
            return writer->Stop(TextId::OperationInterrupted);
        const u32 n = remaining < chunkSectors ? remaining : chunkSectors;
        const u8* chunk = NextChunk(n, remaining);
        if (chunk == nullptr)
            return writer->Stop(TextId::ImgReadError);
        if (chunk == buffer && !check->Add(buffer, static_cast<size_t>(read) * bps))
            return writer->Abandon(TextId::ImageChecksumMismatch);
        if (!WriteChunk(sector, n, chunk))
            return writer->Stop(TextId::DiskWriteError);
        sector += n;
        remaining -= n;
        // The last report (100%) waits until the boot block is on the disk too.
        if (remaining == 0)
            held = n;
        else
            progress->Advance(n);
    }
    return 0;
}

// The next n sectors of the image, read ahead into the buffer when it is used up;
// nullptr when the image's bytes ended before them. The sectors read before the
// image's bytes ran out are written as they were when the image was read chunk by
// chunk; the chunk they cut short is not.
u8* FlatWriteRun::NextChunk(u32 n, u32 remaining) {
    if (at == read && !readShort) {
        const u32 wanted = remaining < readSectors ? remaining : readSectors;
        // The next buffer: the ones just written from may still be being hashed.
        buffer = buffers[turn++ % ring].get();
        read = static_cast<u32>(file->Read(buffer, bps, wanted));
        readShort = read != wanted;
        at = 0;
    }
    if (read - at < n)
        return nullptr;
    u8* chunk = buffer + static_cast<size_t>(at) * bps;
    at += n;
    return chunk;
}

// Writes the chunk of n sectors for sector on; the part of the boot block in it is
// kept for the end.
bool FlatWriteRun::WriteChunk(u32 sector, u32 n, const u8* chunk) {
    const u32 bootSectors = writer->BootSectors();
    u32 skip = 0;
    if (sector < bootSectors) {
        skip = bootSectors - sector < n ? bootSectors - sector : n;
        memcpy(bootBlock.data() + static_cast<size_t>(sector) * bps, chunk,
               static_cast<size_t>(skip) * bps);
    }
    return skip == n ||
           writer->Write(sector + skip, n - skip, chunk + size_t{skip} * bps, (n - skip) * bps);
}

// The boot block last, the read-back, and the success text.
int FlatWriteRun::Finish() {
    // Every sector but the boot block goes to the medium while the hash finishes its
    // last pieces: only the boot block waits for the verdict. A failed flush is told
    // once the verdict is in, as the write of the boot block would have told it.
    const bool flushed = sectorCount == 0 || device.Flush();
    // A compressed image is read to the end of its stored stream: every frame's checksum.
    if (compressed != nullptr && !compressed->ReadToEnd()) {
        if (sectorCount == 0)
            return Fail(3, ReportChannel::Console, TextId::ImgReadError);
        return writer->Stop(TextId::ImgReadError);
    }
    // The boot block only for the image it was to be.
    if (!check->Matches(*file)) {
        if (sectorCount == 0)
            return Fail(4, ReportChannel::Error, TextId::ImageChecksumMismatch);
        return writer->Abandon(TextId::ImageChecksumMismatch);
    }
    if (sectorCount != 0) {
        if (!flushed || !CompleteBootBlock() || !writer->Finish(bootBlock.data()))
            return writer->Stop(TextId::DiskWriteError);
        progress->Advance(held);
    }
    if (writer->VerifyPhase() != 0)
        return 4;
    // What was written must be on the disk before success is reported; closing the
    // device flushes it.
    if (!device.Close())
        return Fail(4, ReportChannel::Console, TextId::DiskWriteError);
    reporter.Status(TextId::FlatWriteCompleted, (Host().clock.Tick() - start) / 1000);
    Host().clock.Sleep(2000);
    return 0;
}

// An image shorter than the boot block leaves the rest of it as the disk had it.
bool FlatWriteRun::CompleteBootBlock() {
    const u32 bootSectors = writer->BootSectors();
    if (sectorCount >= bootSectors)
        return true;
    const u32 count = static_cast<u32>(sectorCount);
    return device.ReadSectors(count, bootSectors - count, bootBlock.data() + size_t{count} * bps,
                              (bootSectors - count) * bps);
}

}  // namespace

int WriteFlatImage(Reporter& reporter, const JobOptions& options) {
    FlatWriteRun run(reporter, options);
    run.start = Host().clock.Tick();
    return run.Run();
}

int WriteOpenedFlatImage(Reporter& reporter, const JobOptions& options, OpenedImage image) {
    FlatWriteRun run(reporter, options);
    run.start = Host().clock.Tick();
    run.compressed = image.compressed;
    run.readOnce = ReadOnlyOnce(image);
    run.file = std::move(image.file);
    return run.Run();
}

/*
 * Opens an image and hands it on as a file of image bytes, whether it is stored plainly or as a
 * zstd stream. OpenImageForReading looks at the first four bytes and either passes the file
 * through or wraps it in a CompressedImage, whose Open has to succeed before anything is read.
 * From then on position_ is where the job reads and readerPosition_ is how far the decompressor
 * has come; bytes below the kept size come from memory, later ones through ReadOn. The stored
 * bytes are hashed on the way, and their digest can be had only at the stream's end.
 */
#include "restore/image_open.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>

#include "base/text_format.h"
#include "compress/zstd_frames.h"
#include "digest/sha256_file.h"
#include "platform/counted_file.h"
#include "platform/files.h"
#include "platform/host.h"
#include "restore/image_signature.h"

namespace {

// Notes the stored image's size (where it can be had without reading it) and
// counts what is read of it, when the run keeps a record.
std::unique_ptr<File> NotedImage(std::unique_ptr<File> file, Reporter& reporter) {
    RunFacts* facts = reporter.Facts();
    if (facts == nullptr)
        return file;
    // The size is found by seeking to the end, which a sequential file is not asked to do. The
    // seek back matters: the caller reads the magic number from the first byte.
    if (!file->Sequential() && file->Seek(0, SEEK_END)) {
        const i64 size = file->Tell();
        facts->image.storedSizeKnown = size >= 0;
        facts->image.storedBytes = size >= 0 ? static_cast<u64>(size) : 0;
        file->Seek(0, SEEK_SET);
    }
    // The counter sits below any decompressor, so it counts stored bytes, not image bytes. It
    // points into the run's facts, which must outlive the file.
    return std::make_unique<CountedFile>(std::move(file), &facts->imageBytesRead, nullptr);
}

// Bytes read and dropped at a time when the rest of an image is passed over.
constexpr size_t DROP_BYTES = 64 << 10;

const wchar_t* CauseOf(ZstdFailure failure) {
    switch (failure) {
        case ZstdFailure::None:
            break;
        case ZstdFailure::NoMemory:
            return L"no memory for the decompressor";
        case ZstdFailure::Truncated:
            return L"the stored stream is cut short";
        case ZstdFailure::Damaged:
            return L"a frame is damaged";
        case ZstdFailure::BadChecksum:
            return L"a frame does not match its checksum";
        case ZstdFailure::WindowTooLarge:
            return L"a frame asks for a larger window than the reader keeps";
        case ZstdFailure::ObserverFailed:
            return L"the stored bytes could not be hashed";
    }
    return L"";
}

}  // namespace

// Hashes the stored bytes as the reader takes them. The reader fills its input buffers
// in turn, and a piece handed over stays unchanged until the pieces of all the other
// buffers have been handed over: the hash, that many pieces deep, is done with a
// buffer before it is filled again.
class CompressedImage::StoredHash : public StoredBytesObserver {
  public:
    bool Stored(const u8* bytes, size_t n) override { return hasher_.Add(bytes, n); }
    bool Finish(Sha256Digest* digest) { return hasher_.Finish(digest); }

  private:
    BackgroundSha256 hasher_{ZstdReader::STORED_PIECES - 1};
};

// hash_ is declared before reader_ and so exists when the observer is set. Without hashing the
// observer is null.
CompressedImage::CompressedImage(std::unique_ptr<File> stored, bool storedSequential,
                                 bool hashStored, Reporter& reporter)
    : storedSequential_(storedSequential),
      reporter_(reporter),
      hash_(hashStored ? std::make_unique<StoredHash>() : nullptr),
      reader_(std::move(stored)) {
    reader_.SetObserver(hash_.get());
}

// Members are destroyed in reverse order of declaration, so without this reset reader_ would go
// first.
CompressedImage::~CompressedImage() {
    // The hash lets go of the reader's buffers before the reader frees them.
    hash_.reset();
}

bool CompressedImage::Open() {
    if (!reader_.Open()) {
        NoteFailure();
        reporter_.Error(TextId::FatalAllocation);
        return false;
    }
    kept_.resize(KEPT_BYTES);
    const size_t got = reader_.Read(kept_.data(), 1, kept_.size());
    // Cut to what really came, as Read and Seek take kept_.size() for the end of the kept bytes.
    // An image of 10000 bytes leaves both it and readerPosition_ at 10000.
    kept_.resize(got);
    readerPosition_ = static_cast<i64>(got);
    NoteFailure();
    // Only this failure refuses the image here. After any other, Open succeeds and the reader of
    // the image meets a short read with ReadError set. The shift turns the window's log into MiB:
    // 27 would give 1 << 7 = 128.
    if (reader_.failure() == ZstdFailure::WindowTooLarge) {
        reporter_.Error(TextId::ZstdWindowTooLarge, 1 << (ZSTD_IMAGE_WINDOW_LOG - 20));
        return false;
    }
    return true;
}

void CompressedImage::NoteFailure() {
    if (failureNoted_ || reader_.failure() == ZstdFailure::None)
        return;
    failureNoted_ = true;
    reporter_.Debug(1, TextId::ZstdStreamFailed, CauseOf(reader_.failure()),
                    NarrowToWide(reader_.FailureDetail()).c_str());
}

// Reads at position_ from the decompressor but leaves moving position_ to Read.
size_t CompressedImage::ReadOn(u8* out, size_t bytes) {
    const u64 at = position_;
    if (at > static_cast<u64>(readerPosition_)) {
        const bool passed = reader_.Seek(static_cast<i64>(at), SEEK_SET);
        // Taken from the reader even when the seek failed, so that the two stay in step wherever
        // it stopped.
        readerPosition_ = reader_.Tell();
        if (!passed) {
            NoteFailure();
            return 0;
        }
    }
    // Met when a read runs out of the kept bytes while the decompressor is further on. After
    // 200000 bytes were decompressed and a seek to 0, reading on past 65536 gets nothing, since
    // those bytes are gone.
    if (at != static_cast<u64>(readerPosition_))
        return 0;
    const size_t got = reader_.Read(out, 1, bytes);
    readerPosition_ += static_cast<i64>(got);
    if (got < bytes)
        NoteFailure();
    return got;
}

size_t CompressedImage::Read(void* buffer, size_t size, size_t count) {
    if (size == 0 || count == 0)
        return 0;
    // Keeps size * count from overflowing; the caller then gets a short count.
    if (count > ~size_t{0} / size)
        count = ~size_t{0} / size;
    const size_t want = size * count;
    u8* out = static_cast<u8*>(buffer);
    size_t done = 0;
    // A read may cross the end of the kept bytes: at position 65000, a request for 1000 takes 536
    // from here and 464 from ReadOn. position_ has to move first, as ReadOn starts from it.
    if (position_ < kept_.size()) {
        const size_t left = kept_.size() - static_cast<size_t>(position_);
        done = left < want ? left : want;
        memcpy(out, kept_.data() + position_, done);
        position_ += done;
    }
    if (done < want) {
        const size_t got = ReadOn(out + done, want - done);
        position_ += got;
        done += got;
    }
    // Whole records only, as fread: a part of one stays read.
    return done / size;
}

bool CompressedImage::Seek(i64 offset, int whence) {
    i64 base = 0;
    // SEEK_END is refused, because the image's length is unknown until it is all decompressed.
    if (whence == SEEK_CUR)
        base = static_cast<i64>(position_);
    else if (whence != SEEK_SET)
        return false;
    if (offset < -base)
        return false;
    // With 65536 bytes kept and 200000 decompressed, targets up to 65535 and from 200000 on are
    // taken, while 100000 is refused. Nothing is decompressed here, so a target past the image's
    // end shows only at the next Read.
    const u64 target = static_cast<u64>(base + offset);
    // Into the kept start, or forward of what was decompressed (read on the next Read).
    if (target >= kept_.size() && target < static_cast<u64>(readerPosition_))
        return false;
    position_ = target;
    return true;
}

bool CompressedImage::Close() {
    return reader_.Close();
}

int CompressedImage::ReadError() const {
    return reader_.failure() == ZstdFailure::None ? 0 : EIO;
}

bool CompressedImage::ReadToEnd() {
    std::vector<u8> dropped(DROP_BYTES);
    // A short read ends the loop, whether by the image's end or by a failure; AtEnd tells which.
    while (Read(dropped.data(), 1, dropped.size()) == dropped.size()) {
    }
    return reader_.AtEnd();
}

bool CompressedImage::StoredDigest(Sha256Digest* digest) {
    // The end is checked before Finish, which works only once and would otherwise be spent on part
    // of the stream.
    return hash_ != nullptr && reader_.AtEnd() && hash_->Finish(digest);
}

OpenedImage OpenImageForReading(Reporter& reporter, const wchar_t* name,
                                const JobOptions* checkedBy) {
    OpenedImage opened;
    // Cleared so that a value found after the open does not stem from an earlier call.
    errno = 0;
    std::unique_ptr<File> file = Host().files.OpenFile(name, FileMode::Read);
    if (!file) {
        // The host's cause (too many open files, say): the job's text names none.
        if (errno != 0 && std::wcsncmp(name, L"http://", 7) != 0 &&
            std::wcsncmp(name, L"https://", 8) != 0) {
            reporter.Debug(1, TextId::FileOpenFailedCause, name, std::strerror(errno));
        }
        return opened;
    }
    file = NotedImage(std::move(file), reporter);
    u8 magic[4] = {};
    const size_t n = file->Read(magic, 1, sizeof magic);
    // Done for a sequential file too: one that cannot go back to its first byte is refused.
    if (!file->Seek(0, SEEK_SET)) {
        reporter.Error(TextId::ImageFileOperationError);
        opened.opening = ImageOpening::Refused;
        opened.refusal = TextId::ImageFileOperationError;
        return opened;
    }
    opened.opening = ImageOpening::Opened;
    if (!IsZstdFrame(magic, n)) {
        opened.file = std::move(file);
        return opened;
    }
    if (RunFacts* facts = reporter.Facts(); facts != nullptr)
        facts->image.compression = "zstd";
    // Asked before the file is moved away; the CompressedImage itself always calls itself
    // sequential.
    const bool sequential = file->Sequential();
    // Without job options the hash is made anyway, as the caller may ask for the digest later,
    // which OpenReviewedImage does.
    const bool hashStored = checkedBy == nullptr || MayHaveExpectedDigest(*checkedBy);
    auto compressed =
        std::make_unique<CompressedImage>(std::move(file), sequential, hashStored, reporter);
    if (!compressed->Open()) {
        opened.opening = ImageOpening::Refused;
        opened.refusal = compressed->failure() == ZstdFailure::WindowTooLarge
                             ? TextId::ZstdWindowTooLarge
                             : TextId::FatalAllocation;
        return opened;
    }
    // Taken before the move. The pointer does not own the image and is good only as long as the
    // file lives.
    opened.compressed = compressed.get();
    opened.file = std::move(compressed);
    return opened;
}

bool ImageSourceUsable(Reporter& reporter, const JobOptions& options) {
    switch (Host().files.CheckImageSource(options.imageFile, options.deviceNumber)) {
        case ImageSourceRefusal::None:
            return true;
        case ImageSourceRefusal::DeviceNode:
            reporter.Error(TextId::ImageIsDeviceNode, options.imageFile);
            return false;
        case ImageSourceRefusal::Target:
            reporter.Error(TextId::ImageIsTargetDisk, options.imageFile, options.deviceNumber);
            return false;
    }
    // Reached only by a value outside the cases above, which counts as a refusal.
    return false;
}

bool MayHaveExpectedDigest(const JobOptions& options) {
    // Trusted keys ask for a signed digest, and an image without one is refused.
    if (options.sha256 != nullptr || options.checksumFile != nullptr || HasTrustedKeys(options))
        return true;
    // Standard input has no name beside which a checksum file could lie.
    if (std::wcscmp(options.imageFile, L"-") == 0)
        return false;
    return Host().files.NameExists(ChecksumFileName(options.imageFile).c_str());
}

bool ReadOnlyOnce(const OpenedImage& image) {
    // A CompressedImage is always sequential, so the question goes to how its stored file can be
    // read.
    return image.compressed != nullptr ? image.compressed->StoredSequential()
                                       : image.file != nullptr && image.file->Sequential();
}

// Extraction of an image's files into a new host folder. The image must pass the
// inspection first, so that only a tree a restore would lay out is written; every
// name is checked before anything is made, and the host's folder tree service makes
// the tree beside its place and puts it there whole.

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "base/progress_meter.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/krv_layout.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "restore/image_checksum.h"
#include "restore/image_review.h"
#include "restore/image_volume.h"

namespace {

// The data of a KRV file moves in pieces of at most this size, so the memory used does not grow
// with the file.
constexpr u32 COPY_BYTES = 64 * 1024;

// A name that stays one component inside the folder on every host.
bool SafeName(const std::wstring& name) {
    // These would name no entry, the folder itself or its parent, not something new inside it.
    if (name.empty() || name == L"." || name == L"..")
        return false;
    // Both separators are refused on every host, whichever one it uses itself. A zero would end
    // the c_str() handed to the tree early, so the name made would differ from the one checked
    // here.
    for (wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c == 0)
            return false;
    }
    return true;
}

SystemTime ModifiedTime(const InspectedEntry& entry) {
    const FatTimestamp stamp = DecodeFatTimestamp(entry.writeDate, entry.writeTime);
    return SystemTime{.wYear = stamp.year,
                      .wMonth = stamp.month,
                      .wDay = stamp.day,
                      .wHour = stamp.hour,
                      .wMinute = stamp.minute,
                      .wSecond = stamp.second};
}

// Walks the inspected entries once, in their listed order, and makes each beneath its parent. This
// relies on a folder being listed before its contents, and on its whole subtree following it
// without a gap. The references are borrowed, so the caller keeps their objects alive during Run,
// and committing the tree is left to the caller.
class Extraction {
  public:
    Extraction(Reporter& reporter, File& image, const ImageInspection& inspection,
               const ImageFacts& facts, FolderTree& tree)
        : reporter_(reporter),
          image_(image),
          inspection_(inspection),
          facts_(facts),
          tree_(tree),
          // Only read by the entries listed already: no name is decoded through it.
          flatVolume_(image, facts.headerSectors, nullptr),
          handles_(inspection.entries.size(), -1) {}

    int Run() {
        // Only a flat image is read through its volume; for a KRV image ReadKrvFile works out the
        // position from the facts.
        if (inspection_.flat && !flatVolume_.Mount()) {
            reporter_.Error(TextId::ExtractNoVolume);
            return -1;
        }
        buffer_.reset(new (std::nothrow) u8[COPY_BYTES]);
        if (!buffer_) {
            reporter_.Error(TextId::FatalAllocation);
            return -1;
        }
        std::vector<int> open;  // entries of the folders being filled, innermost last
        ProgressMeter progress(reporter_, inspection_.entries.size());
        for (size_t i = 0; i < inspection_.entries.size(); ++i) {
            // The signal is looked at between entries, so one that arrives while a KRV file is
            // being copied takes effect after that file.
            if (Host().interrupts.Signal() != 0) {
                reporter_.Error(TextId::OperationInterrupted);
                return -1;
            }
            const InspectedEntry& entry = inspection_.entries[i];
            // A folder is complete once an entry turns up that is not directly in it. Say entry 0
            // is folder A, 1 is A/B, 2 is a file in B and 3 has no parent (-1): at entry 3 the
            // stack holds 0 and 1, so B is finished, then A, and only then is entry 3 made.
            while (!open.empty() && open.back() != entry.parent) {
                if (!Finish(open.back()))
                    return -1;
                open.pop_back();
            }
            if (WriteEntry(i, &open) != 0)
                return -1;
            progress.Advance(1);
        }
        // No further entry closes the folders still open after the last one, so they are finished
        // here, children before parents.
        for (; !open.empty(); open.pop_back()) {
            if (!Finish(open.back()))
                return -1;
        }
        reporter_.ProgressLine(TextId::ProgressLineWipe);
        return 0;
    }

    unsigned long Files() const { return files_; }
    unsigned long Folders() const { return folders_; }

  private:
    // Makes entry i, a folder (then open, innermost last) or a file with its data.
    int WriteEntry(size_t i, std::vector<int>* open) {
        const InspectedEntry& entry = inspection_.entries[i];
        // Number 0 is the extraction folder itself, the place of entries without a parent. Any
        // other parent was made earlier, so its number is already in handles_.
        const int parent = entry.parent < 0 ? 0 : handles_[entry.parent];
        if (!entry.IsFolder()) {
            if (WriteFile(parent, entry) != 0)
                return -1;
            ++files_;
            return 0;
        }
        handles_[i] = tree_.MakeFolder(parent, entry.name.c_str());
        if (handles_[i] < 0)
            return WriteFailed(entry);
        // Pushed only once it was made, so that Finish never meets a negative folder number. The
        // stack holds entry indexes, which are compared with entry.parent, not the tree's numbers.
        open->push_back(static_cast<int>(i));
        ++folders_;
        return 0;
    }

    // Returns -1, so that a caller can report and fail in one statement.
    int WriteFailed(const InspectedEntry& entry) {
        reporter_.Error(TextId::ExtractWriteFailed, entry.path.c_str());
        return -1;
    }

    // Takes an entry index and gives the folder its modified time. Run calls it after the folder's
    // last entry, because adding entries to a folder commonly changes that time.
    bool Finish(int entry) {
        if (tree_.FinishFolder(handles_[entry], ModifiedTime(inspection_.entries[entry])))
            return true;
        WriteFailed(inspection_.entries[entry]);
        return false;
    }

    int WriteFile(int parent, const InspectedEntry& entry) {
        std::unique_ptr<File> file = tree_.MakeFile(parent, entry.name.c_str());
        if (!file)
            return WriteFailed(entry);
        // Set by the sink, because a false result of the read alone does not tell whether the
        // image or the host's file failed.
        bool written = true;
        auto sink = [&](const u8* bytes, u32 count) {
            written = file->Write(bytes, 1, count) == count;
            return written;
        };
        bool read = inspection_.flat ? flatVolume_.ReadFile(entry, sink) : ReadKrvFile(entry, sink);
        // The write is judged before the read: a failed sink also makes the read fail, and would
        // otherwise be reported as missing image data. Close counts as part of the write, since
        // buffered bytes may reach the disk only then.
        if (!written || !file->Close())
            return WriteFailed(entry);
        if (!read) {
            reporter_.Error(TextId::ExtractDataMissing, entry.path.c_str());
            return -1;
        }
        // Set after Close, as writing to the file would move its modified time again.
        if (!tree_.SetFileTime(parent, entry.name.c_str(), ModifiedTime(entry)))
            return WriteFailed(entry);
        return 0;
    }

    // A KRV file lies on consecutive clusters from its first one.
    template <typename Sink>
    bool ReadKrvFile(const InspectedEntry& entry, Sink& sink) {
        // Must come before the cluster check, since an empty file has no first cluster to check.
        if (entry.size == 0)
            return true;
        // Data clusters are numbered from 2; a lower number would make the subtraction below go
        // wrong.
        if (entry.firstCluster < 2)
            return false;
        const VolumeGeometry geometry = DeriveGeometry(facts_.imageBoot);
        // With 1 header sector, a root directory at sector 100 that takes 32 sectors, and 4
        // sectors per cluster, cluster 5 starts at 1 + 100 + 32 + 3 * 4 = 145. The cast keeps the
        // product from wrapping at 32 bits.
        const u64 sector = facts_.headerSectors + KrvRestoreRootSector(geometry) +
                           geometry.rootDirSectors +
                           static_cast<u64>(entry.firstCluster - 2) * geometry.sectorsPerCluster;
        if (!image_.Seek(static_cast<i64>(sector * KRV_SECTOR_SIZE), SEEK_SET))
            return false;
        // The entry's size sets the end, so the unused rest of the last cluster is not written. A
        // file of 150000 bytes goes in pieces of 65536, 65536 and 18928.
        for (u32 left = entry.size; left > 0;) {
            const u32 piece = left < COPY_BYTES ? left : COPY_BYTES;
            if (image_.Read(buffer_.get(), 1, piece) != piece || !sink(buffer_.get(), piece))
                return false;
            left -= piece;
        }
        return true;
    }

    Reporter& reporter_;
    File& image_;
    const ImageInspection& inspection_;
    const ImageFacts& facts_;
    FolderTree& tree_;
    FlatImageVolume flatVolume_;
    std::vector<int> handles_;      // the tree's folder number of each folder entry
    std::unique_ptr<u8[]> buffer_;  // COPY_BYTES, for the data of a KRV file
    unsigned long files_ = 0;
    unsigned long folders_ = 0;
};

// None shares the general text, because the caller starts from None and a tree may be refused
// without a more exact reason.
TextId FolderRefusalText(FolderRefusal refusal) {
    switch (refusal) {
        case FolderRefusal::NotEmpty:
            return TextId::ExtractFolderNotEmpty;
        case FolderRefusal::NotFolder:
            return TextId::ExtractFolderNotFolder;
        case FolderRefusal::Link:
            return TextId::ExtractFolderLink;
        case FolderRefusal::None:
        case FolderRefusal::Failed:
            break;
    }
    return TextId::ExtractFolderFailed;
}

}  // namespace

int ExtractImage(Reporter& reporter, const JobOptions& options) {
    const u32 start = Host().clock.Tick();
    TextId notOpened = TextId::ImageOpenForReadFailed;
    ReviewedStorage storage;
    // A null image was already reported inside the call, so notOpened is not shown again here.
    std::unique_ptr<File> image = OpenReviewedImage(reporter, options, &notOpened, &storage);
    if (!image)
        return -1;
    ImageInspection inspection;
    ImageFacts facts;
    if (InspectOpenImage(reporter, *image, &inspection, &facts, options.codePage) != 0)
        return -1;
    // For a compressed image, storage brings the digest of the stored bytes, as the open image is
    // then the decompressed copy.
    if (!ReviewedImageMatches(reporter, options, *image, storage))
        return -1;
    // A flat image passes the inspection on its body alone, even when no volume in it can be
    // listed.
    if (!inspection.volume.present) {
        reporter.Error(TextId::ExtractNoVolume);
        return -1;
    }
    // Single names are checked because the tree is handed single names; entry.path goes into
    // messages only.
    for (const InspectedEntry& entry : inspection.entries) {
        if (!SafeName(entry.name)) {
            reporter.Error(TextId::ExtractNameRefused, entry.path.c_str());
            return -1;
        }
    }
    const wchar_t* folder = options.extractFolder != nullptr ? options.extractFolder : L"";
    FolderRefusal refusal = FolderRefusal::None;
    std::unique_ptr<FolderTree> tree = Host().files.NewFolderTree(folder, &refusal);
    if (!tree) {
        reporter.Error(FolderRefusalText(refusal), folder);
        return -1;
    }
    reporter.Status(TextId::ExtractingFiles);
    Extraction extraction(reporter, *image, inspection, facts, *tree);
    if (extraction.Run() != 0)
        return -1;
    if (!tree->Commit()) {
        reporter.Error(TextId::ExtractFolderFailed, folder);
        return -1;
    }
    image->Close();
    // Ticks count as milliseconds and the rest is cut off: 2999 of them show as 2 seconds.
    const long seconds = static_cast<long>((Host().clock.Tick() - start) / 1000);
    reporter.Status(TextId::ExtractCompleted, extraction.Files(), extraction.Folders(), folder,
                    seconds);
    return 0;
}

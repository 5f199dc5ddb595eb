// The volume an image file carries, read without a disk: the tree of a KRV image as
// the restore's fix-up meets it, and the FAT16 volume of a flat image through the
// FAT engine. For the inspection and the extraction of an image.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/job_options.h"
#include "base/report.h"
#include "digest/sha256_stream.h"
#include "fat/fat_volume.h"
#include "platform/file.h"
#include "restore/image_checks.h"
#include "restore/image_review.h"
#include "restore/krv_fixup.h"

// Collects the entries the fix-up walks into a list, with their paths.
class TreeLister : public FixupObserver {
  public:
    // Short names are read in the code page whose high half is codePage (see
    // OemCodePageTable).
    TreeLister(std::vector<InspectedEntry>* entries, const char16_t* codePage)
        : entries_(entries), codePage_(codePage) {}
    void Entry(const u8* entries, u32 index) override;
    void Enter() override;
    void Leave() override;
    // Whether an entry of a blank name was met, and the path of the first one's
    // folder ("\" for the root).
    bool MetBlankName() const { return metBlankName_; }
    const std::wstring& BlankNameFolder() const { return blankNameFolder_; }

  private:
    std::vector<InspectedEntry>* entries_;
    const char16_t* codePage_;
    bool metBlankName_ = false;
    std::wstring blankNameFolder_;
    std::vector<int> folders_;  // the folders entered, innermost last
    int last_ = -1;
};

// ListEntry's result for an entry whose name is blank: no FAT driver opens it, and it
// is not listed.
inline constexpr int BLANK_NAME = -2;

// Adds the live file or folder entry at index of entries below parent (-1: the
// root) to the list; volume labels and other entries are left out. The index of
// the new entry, -1 for an entry left out, or BLANK_NAME. A short name is read in the
// code page whose high half is codePage.
int ListEntry(const u8* entries, u32 index, int parent, const char16_t* codePage,
              std::vector<InspectedEntry>* list);

// The FAT16 volume of a flat image mounted from its file: image sector L at file
// byte (headerSectors + L) x 512.
class FlatImageVolume {
  public:
    FlatImageVolume(File& image, u32 headerSectors, const char16_t* codePage)
        : image_(image), headerSectors_(headerSectors), codePage_(codePage) {}
    ~FlatImageVolume();
    FlatImageVolume(const FlatImageVolume&) = delete;
    FlatImageVolume& operator=(const FlatImageVolume&) = delete;

    // Mounts the volume: true when the FAT engine takes it.
    bool Mount();
    // Lists the tree depth first; false when a directory could not be walked whole
    // or holds an entry of a blank name.
    bool ListTree(std::vector<InspectedEntry>* entries);
    // Fills the layout fields of *volume.
    void Describe(InspectedVolume* volume) const;
    // Reads a file's size bytes along its chain, handing them on in pieces; false
    // when the chain is shorter than the size, leaves the data clusters or a read fails.
    bool ReadFile(const InspectedEntry& entry, const std::function<bool(const u8*, u32)>& sink);

  private:
    static int ReadSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bytes);
    static int NoWrites(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bytes);

    File& image_;
    u32 headerSectors_;
    const char16_t* codePage_;
    FatVolume volume_{};
    u8 sector0_[MOUNT_SECTOR_BYTES] = {};
    u8 boot_[MOUNT_SECTOR_BYTES] = {};
    bool mounted_ = false;
};

// How the reviewed image is stored: as its bytes, or as a zstd stream of storedBytes
// whose SHA-256 is storedDigest.
struct ReviewedStorage {
    bool compressed = false;
    u64 storedBytes = 0;
    Sha256Digest storedDigest;
};

// Opens options.imageFile for the inspection and the extraction, which jump through
// it: a stream (standard input) or a compressed image is read once into a file kept
// for the job, which they read as any file (a compressed one as the image it holds,
// its stored bytes hashed on the way into *storage). nullptr after the refusal's
// text, with *refusal set.
std::unique_ptr<File> OpenReviewedImage(Reporter& reporter, const JobOptions& options,
                                        TextId* refusal, ReviewedStorage* storage);

// The checksum check of the reviewed image: ImageMatchesChecksum of image, or for a
// compressed one the digest of its stored bytes against the one it must have.
bool ReviewedImageMatches(Reporter& reporter, const JobOptions& options, File& image,
                          const ReviewedStorage& storage);

// InspectImage on an image file already open: fills *inspection and *facts, the short
// names read in code page codePage (OemCodePageTable; another number reads them in the
// default one). 0 when restorable, else -1 with the refusal reported.
int InspectOpenImage(Reporter& reporter, File& image, ImageInspection* inspection,
                     ImageFacts* facts, u32 codePage);

// The fix-up of a restored KRV tree: every directory entry's first cluster renumbered
// for the target's cluster size and every run chained in a FAT built in memory, from
// the entries' first clusters and sizes alone. It reads every directory from the
// image file, checks the whole tree before a disk is touched and notes where each
// directory lies; the copy then renumbers each directory as it passes by
// (RenumberEntries), so that the target's directories are never read back. An image
// that can be read only once, in order, gets the same fix-up in the copy's own pass
// instead (PassFixup).
#pragma once

#include <map>
#include <vector>

#include "base/report.h"
#include "base/types.h"
#include "digest/sha256_stream.h"
#include "platform/file.h"

// Sees the entries the fix-up walks, as the image holds them, before they change.
class FixupObserver {
  public:
    virtual ~FixupObserver() = default;
    // An entry at index of a directory's entries that is neither deleted, nor a dot
    // entry, nor of the long-name form; the entries before it are in entries too.
    virtual void Entry(const u8* entries, u32 index) = 0;
    // The fix-up descends into the folder last given to Entry, and comes back.
    virtual void Enter() = 0;
    virtual void Leave() = 0;
};

// A directory's place on the target: first sector and sector count, and the digest
// of its sectors as the fix-up read them, by which the copy knows that it writes the
// directory the FAT was built from.
struct DirExtent {
    u32 first;
    u32 count;
    Sha256Digest digest;
};

// Where FixupDirectory finds the directories, and the numbers it renumbers by. It
// reads each directory from the image file, at the place that the copy puts on each
// target sector, writes nothing, and appends each directory's extent to pExtents
// (when given).
struct FixupContext {
    Reporter* reporter;
    std::vector<DirExtent>* pExtents;
    File* pImage;
    u32 dwImageRootSector;  // file sector copied to dwRootDirSector
    u32 dwRootDirSector;
    u32 dwCopyEnd;  // target sector behind the last one copied
    u32 dwBytesPerSector;
    u32 dwSectorsPerCluster;  // the target's
    u32 dwClusterRatio;
    u32 dwDataSector;
    u32 dwLastCluster;
    u8* pFat;               // dwLastCluster + 1 entries at least, 0 where free
    u32 dwClustersChained;  // added to by every run chained in pFat
    u32 dwDepth;
    FixupObserver* observer;  // nullptr: none
    // The image's own FAT (its first copy), by which every run is proved to be one
    // chain of consecutive clusters as the layout lays them; nullptr: not proved.
    const u8* pImageFat = nullptr;
    u32 dwImageFatEntries = 0;
};

// Renumbers the first clusters of one directory's entries for the target's cluster
// size, chains each run in the FAT, and descends into subdirectories. 0, or -1 with
// the cause on the debug output (and the console for a failed read, write or
// allocation). A run that shares a cluster, reaches past dwLastCluster, or is not
// one chain of consecutive clusters in the image's FAT, a folder without its size,
// one that lies outside the copied sectors or names the root, a file with a size
// and no cluster, and an entry named "." or ".." anywhere but in the first two
// slots of a subdirectory are refused: the image is no KRV tree then.
int FixupDirectory(FixupContext& ctx, u32 dwStartSector, u32 dwSectorCount);

// Renumbers, in place, bytes of a directory's entries as the image holds them,
// exactly as FixupDirectory does, without the FAT, the claims or the descent. A
// directory may come in pieces, in order: *ended (false before the first) is set
// at its first end entry, and nothing from there on changes. false, with the cause
// on the debug output, for an entry that FixupDirectory would refuse for its first
// cluster.
bool RenumberEntries(const FixupContext& ctx, u8* entries, u32 bytes, bool* ended);

// A directory's place on the target, and how deep it lies (the root at 0).
struct DirPlace {
    u32 first = 0;
    u32 count = 0;
    u32 depth = 0;
};

// The fix-up of a tree read once, from its root directory to the end of the data,
// as a stream gives it: each directory's entries are renumbered, their runs chained
// in the FAT and their subdirectories noted, with FixupDirectory's checks, as the
// directory's sectors pass; the copy takes the noted directories in the order of
// their sectors. A subdirectory that lies behind the sectors passed cannot be read
// any more and is refused.
class PassFixup {
  public:
    // ctx as FixupDirectory takes it (pImage, pExtents and observer are not used);
    // the root directory, of rootSectors from ctx.dwRootDirSector, comes first.
    PassFixup(const FixupContext& ctx, u32 rootSectors);

    // The first directory noted and not yet begun; nullptr when there is none.
    const DirPlace* Upcoming() const;
    // The upcoming directory's sectors come next.
    void Begin();
    // Renumbers, in place, the next bytes of the directory begun, chains their runs
    // and notes their subdirectories; passed is the target sector behind these bytes.
    // false, with the cause on the debug output, for anything FixupDirectory would
    // refuse or a subdirectory that lies behind passed.
    bool Add(u8* entries, u32 bytes, u32 passed);

  private:
    FixupContext ctx_;
    std::map<u32, DirPlace> pending_;  // by first sector
    bool ended_ = false;               // the directory begun has reached its end entry
    u32 slot_ = 0;                     // entries of the directory begun passed so far
};

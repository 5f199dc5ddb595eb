// Looking into an image file without a disk: what its header says, the layout of the
// volume it carries, its file tree, and whether a restore would take it, by the
// checks a restore makes of an image that need no disk. The jobs fill a record and
// report only through their reporter; the front end shows the record.
#pragma once

#include <string>
#include <vector>

#include "base/job_options.h"
#include "base/report.h"
#include "base/types.h"
#include "digest/minisign.h"
#include "format/boot_sector.h"
#include "format/image_header.h"

// One file or folder of the image's volume, as its directory entry holds it.
struct InspectedEntry {
    std::wstring name;  // the long name where there is one, else the 8.3 name
    std::wstring path;  // from the root, backslash-separated: "\DIR\FILE.TXT"
    int parent = -1;    // index of the folder's entry in the list, -1 for the root
    u8 attributes = 0;
    u32 size = 0;  // as the entry holds it (a KRV folder: the bytes of its entries)
    u16 firstCluster = 0;
    u16 writeTime = 0;  // FAT-coded local time and date
    u16 writeDate = 0;
    bool IsFolder() const { return (attributes & 0x10) != 0; }
};

// The volume inside the image, from its boot sector.
struct InspectedVolume {
    bool present = false;  // false: the image holds no volume that could be read
    u32 bytesPerSector = 0;
    u32 sectorsPerCluster = 0;
    u32 fatCount = 0;
    u32 sectorsPerFat = 0;
    u32 rootEntries = 0;
    u32 firstDataSector = 0;  // sector of cluster 2, counted from the image's MBR
    u32 volumeClusters = 0;   // data clusters the boot sector gives
    u32 clustersInUse = 0;

    // Takes the sizes a boot sector's geometry gives; the rest is left as it is.
    void TakeGeometry(const VolumeGeometry& geometry) {
        bytesPerSector = geometry.bytesPerSector;
        sectorsPerCluster = geometry.sectorsPerCluster;
        fatCount = geometry.fatCount;
        sectorsPerFat = geometry.sectorsPerFat;
        rootEntries = geometry.rootEntries;
    }
};

// The signature of the image's checksum file, "<image>.sha256.minisig".
enum class SignatureState {
    None,        // there is none (or the image comes from standard input)
    Unreadable,  // it is there but cannot be read
    Malformed,   // it is not a minisign signature
    Read,        // signature holds it
};

// What the trusted keys made of a signature that was read.
enum class SignatureCheck {
    NotChecked,      // no trusted keys are set
    NoChecksumFile,  // the checksum file it signs cannot be read
    Checked,         // verdict is the trusted keys' verdict on the checksum file's bytes
};

struct InspectedSignature {
    SignatureState state = SignatureState::None;
    std::wstring file;            // where it was looked for; empty for standard input
    std::string cause;            // why it is Unreadable or Malformed
    MinisignSignature signature;  // when Read
    SignatureCheck check = SignatureCheck::NotChecked;
    SignatureVerdict verdict = SignatureVerdict::UnknownKey;  // when Checked
};

// Looks for the signature of options.imageFile's checksum file and, with trusted keys
// (options.trustedKeys), checks it over the checksum file's exact bytes.
InspectedSignature InspectSignature(const JobOptions& options);

// What a look into an image found.
struct ImageInspection {
    u64 fileSize = 0;         // the image's bytes (a compressed one's, as it decompresses)
    u64 storedSize = 0;       // the bytes stored: fileSize, or the compressed stream's
    bool compressed = false;  // stored as a zstd stream
    bool hasHeader = false;
    bool headerInvalid = false;  // the signature is there, but the sum or size is wrong
    ImageHeader header{};        // when hasHeader
    bool flat = false;           // the header marks a flat image: the restore writes it whole
    InspectedVolume volume;
    std::vector<InspectedEntry> entries;  // depth first, a folder before its contents
    bool restorable = false;
    TextId refusal = TextId::InvalidImageFile;  // the restore's refusal, when not restorable
    InspectedSignature signature;
};

// Reads options.imageFile and fills *inspection; standard input ("-") and a compressed
// image are read once into a file of their own first (Files::KeepStream), which is judged
// as any file is. The signature of its checksum file is looked at as InspectSignature
// does, whatever the image holds. The image is
// judged by the checks a restore makes before it writes, without a target disk: the length and
// header (checksum, size, the length the header gives), the image MBR and boot sector, and the dry
// run of the fix-up over the whole tree, laid onto the image's own cluster size with as many
// clusters as FAT16 allows, so that what only a target's size decides (too small a disk, too many
// clusters) is not judged. Beyond the restore's checks, an entry whose name is blank is refused:
// the restore would copy it as it stands, but no FAT driver opens it. The list ends before it. A
// flat image is judged by its length and header alone, as the flat write judges it, and its volume
// is read with the FAT engine (none that can be read when it holds a blank name). The checks' texts
// go to reporter, the refusal among them; nothing is written anywhere. 0 when restorable, else -1.
int InspectImage(Reporter& reporter, const JobOptions& options, ImageInspection* inspection);

// Writes every file and folder of options.imageFile's volume below the new host
// folder options.extractFolder, with names, sizes, contents and modification times
// as the volume holds them, after InspectImage found the image restorable. Never
// writes outside the folder; refuses a folder that exists and is not empty; leaves
// no folder behind on failure. 0, or -1 with the refusal reported.
int ExtractImage(Reporter& reporter, const JobOptions& options);

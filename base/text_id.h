// The names of every text the program shows: the front end holds the text of each
// (a printf-style wide format) and formats it with the arguments a caller gives.
#pragma once

enum class TextId : int {
    // Progress line of the console.
    Progress,          // percent completed (int)
    ProgressLineEnd,   // ends the line after the last report
    ProgressLineWipe,  // clears the line for the texts that follow

    // Entry routine, prompts and the banner.
    Banner,
    Usage,
    UsageVersion,  // the usage lines of -version
    Version,
    VersionWithCommit,  // the build's commit (string)
    TokenTooLong,       // the longest token's length (int)
    WindowUnavailable,
    StandardInputNeedsYes,
    ImageFileMissing,
    // Why an image by URL could not be had, after the job's own text: the URL
    // (string) and the last HTTP status (int), then the transfer's words (string).
    UrlStatus,
    UrlNoRanges,
    UrlShortBody,
    UrlBadRange,
    UrlChanged,
    UrlNoAnswer,  // the URL and the transfer's words (strings)
    UrlTransferFailed,
    Interrupted,  // signal number (int)
    ConfirmTitle,
    ErrorTitle,
    ConfirmBox,
    ConfirmWarning,
    ConfirmPrompt,
    ConfirmEndOfInput,
    RebootBox,
    RebootNotice,

    // Device listing: number (int), then total sectors, sector size, cylinders,
    // heads and sectors per track (unsigned).
    DeviceGeometry,
    NoDevice,  // number (int)

    // Device layer, on the debug output.
    DeviceOpenFailed,        // device name (wide), error code (unsigned)
    GeometryAttempt1Failed,  // error code
    GeometryAttempt2Failed,  // error code
    SectorSizeZero,          // device name
    DeviceCloseFailed,       // error code
    BufferTooSmall,
    DeviceReadFailed,          // error code
    DeviceWriteFailed,         // error code
    DismountFailed,            // device name
    MountFailed,               // device name
    FindFirstPartitionFailed,  // device name
    MountPartitionFailed,      // device name
    CacheDropFailed,           // error code

    // Shared by the jobs.
    DeviceInaccessible,
    OperationInterrupted,
    NoUsableVolume,  // device number (int)
    VerifyingTarget,
    VerifyFailed,  // sector (unsigned long)
    // The image against the checksum file beside it; the debug lines name the file.
    ImageChecking,
    ImageChecksumMismatch,
    ChecksumFileUnreadable,  // checksum file (wide)
    ChecksumFileMalformed,   // checksum file (wide)
    ImageHashReadFailed,     // image file (wide)
    Sha256OptionMalformed,
    ZstdLevelRefused,  // the lowest and the highest level (int)
    ImageChangedWhileCopied,
    ChecksumWriteFailed,      // checksum file (wide)
    StreamedImageDigest,      // SHA-256 of an image written to standard output (narrow hex)
    ImageOpenForReadFailed,   // image file (wide)
    ImageOpenForWriteFailed,  // image file (wide)
    ImageFileOperationError,
    InvalidImageFile,      // ends in LF
    InvalidImageFileCrLf,  // ends in CR LF
    FatalAllocation,
    TotalSectors,  // sectors to copy, sectors of the disk (unsigned long)

    // Image header probe.
    HeaderReadFailed,
    HeaderSignatureMissing,
    HeaderValidating,

    // Flat capture.
    CaptureReadFailed,        // first sector (unsigned long), count (unsigned)
    CaptureChunkWriteFailed,  // bytes (long)
    ProfileHideFailed,
    CaptureSeekFailed,         // origin (int)
    CaptureHeaderWriteFailed,  // bytes (long)
    CaptureAllocFailed,        // bytes (int)
    CapturingImage,
    CaptureProgressZero,
    OpenVolumeFailed,
    FlatCaptureCompleted,  // seconds (long)

    // KRV capture.
    KrvCopyFailed,
    SourceMountFailed,
    NoCopyContext,
    StampFailed,
    KrvCopyingAreas,
    TargetFatAllocFailed,
    TargetRootAllocFailed,
    TargetClusterAllocFailed,
    KrvCopyingVolume,
    SizingVolume,
    KrvOpenFailed,

    // Flat write.
    FlatSeekFailed,  // origin (int)
    FlatLengthMismatch,
    PerformingFlatcopy,
    FlatTargetTooSmall,
    FlatStreamWithoutHeader,
    ImgReadError,
    DiskWriteError,
    FlatWriteCompleted,  // seconds (unsigned)

    // KRV restore.
    DirectoryOutsideImage,  // first sector, sectors (unsigned long)
    FixupAllocFailed,
    FixupReadFailed,  // first sector (unsigned long), sectors, bytes (unsigned)
    FolderNamesRoot,
    ClusterDoesNotFit,    // cluster (unsigned)
    RunDoesNotFit,        // clusters (unsigned long), first cluster (unsigned)
    ClusterClaimedTwice,  // cluster (unsigned)
    DirectoriesTooDeep,   // levels (unsigned)
    DirectoryBehindPass,  // first sector (unsigned long)
    FixupWriteFailed,     // first sector (unsigned long), sectors, bytes (unsigned)
    BiosCheck,            // BIOS family, the header's list (wide)
    SystemNotSupported,
    KrvImageFromStream,
    CompressedImageWithoutHeader,
    CheckFirstFromStream,
    ImageMbrReadFailed,
    ImageMbrInvalid,
    TargetTooSmallFatal,
    ImagePbrReadFailed,
    TargetTooSmall,
    MbrCodeReadFailed,
    FixupFailed,
    PbrCodeReadFailed,
    MbrWriteFailed,
    PbrWriteFailed,
    ExtractingImage,
    RestoreCopyingAreas,
    DataReadFailed,
    DataWriteFailed,
    PostProcessing,
    FatWriteFailed,
    RestoreCompleted,  // seconds (long)

    // BIOS identification (with the debug flag).
    VirtualAllocFailed,  // error code (unsigned)
    VirtualCopyFailed,   // error code (unsigned)
    SmbiosNotFound,
    SmbiosTable,  // structure count (unsigned), table address (pointer)
    SmbiosType0,  // structure address (pointer)
    SmbiosType0NotFound,

    // Guards of a run: the caller's descriptor, the job's disk, the image's name.
    CallerNotOpen,      // descriptor (int)
    CallerIsDisk,       // descriptor (int)
    CallerIsFolder,     // descriptor (int)
    CallerIsOwnFile,    // descriptor (int)
    DiskInUse,          // device number (int)
    OutputIsDisk,       // file name (wide), on the debug output
    OutputIsDevice,     // file name (wide), on the debug output
    OutputIsFifo,       // file name (wide), on the debug output
    OutputIsSocket,     // file name (wide), on the debug output
    OutputIsFolder,     // file name (wide), on the debug output
    OutputNotWritable,  // file name (wide), on the debug output

    // Why a volume cannot be captured, on the debug output; the job's own text follows.
    MountReadFailed,
    MountNoPartition,
    MountChsStartBeyond,  // the CHS start-sector byte (unsigned)
    MountSectorSize,      // bytes per sector (unsigned)
    MountNoClusterSize,
    MountFat32,
    MountFat12,  // data clusters (unsigned long)
    MountNoReservedSectors,
    MountNoFat,
    MountFatTooLarge,  // sectors per FAT (unsigned)
    MountNoRootDirectory,
    MountHiddenSectorsDiffer,  // hidden sectors, partition start (unsigned long)
    MountClusterTooLarge,      // bytes per cluster (unsigned long)
    MountBeyondSector65535,
    MountBeyondPartition,
    MountNoMemory,
    LayoutSectorSize,         // bytes per sector (unsigned)
    LayoutFatOnBootSector,    // first FAT sector (unsigned)
    LayoutClusterTooLarge,    // sectors per cluster (unsigned)
    VolumeSectorSizeDiffers,  // the volume's, the device's bytes per sector (unsigned)
    CylinderBeyondDisk,       // sectors per track, heads, the device's sectors (unsigned long)
    // Why a copy failed, on the debug output.
    PathTooLong,  // the longest path's characters (int)
    // An image that did not fit: on the debug output and as an error text.
    ImageDiskFull,
    // Why a directory walk of a capture failed, on the debug output after the job's text.
    WalkReadFailed,
    WalkBadChain,
    WalkEntersWalkedDir,
    WalkImageWriteFailed,
    WalkDiskWriteFailed,
    WalkNoMemory,
    // A source volume of 1 sector per cluster, refused by the KRV capture: on the debug
    // output and as an error text.
    LayoutOneSectorCluster,

    // Looking into an image (-inspect): the report's lines.
    UsageAdded,        // the usage lines of the options added after the listed ones
    InspectImageFile,  // file name (wide), bytes (unsigned long)
    InspectHeader,     // kind name (wide), kind, sector size, sectors per track, heads
                       // (unsigned), cylinders, sectors (unsigned long)
    InspectKindKrv,
    InspectKindFlat,
    InspectKindOther,
    InspectNoHeader,
    InspectInvalidHeader,
    InspectTargetBios,  // the list (narrow)
    InspectVolume,      // bytes per sector, sectors per cluster, FATs, sectors per FAT,
                        // root entries, data sector, clusters in use, clusters (unsigned)
    InspectNoVolume,
    InspectTreeHeading,
    InspectEntry,  // year, month, day, hour, minute, second (unsigned), attributes
                   // (narrow), size (unsigned long), first cluster (unsigned), path (wide)
    InspectNoEntries,
    InspectRestorable,
    BlankEntryName,  // the folder's path (wide)

    // Extraction of an image's files (-extract:DIR).
    ExtractingFiles,
    ExtractCompleted,  // files, folders (unsigned long), folder (wide), seconds (long)
    ExtractNoVolume,
    ExtractNameRefused,      // path (wide)
    ExtractDataMissing,      // path (wide)
    ExtractWriteFailed,      // path (wide)
    ExtractFolderNotEmpty,   // folder (wide)
    ExtractFolderNotFolder,  // folder (wide)
    ExtractFolderLink,       // folder (wide)
    ExtractFolderFailed,     // folder (wide)
    StreamNotKept,
    StreamKeepNoFile,       // folder, reason (wide)
    StreamKeepWriteFailed,  // folder, reason (wide)
    StreamKeepReadFailed,   // reason (wide)

    // Images stored as zstd streams.
    ZstdWindowTooLarge,  // the window the reader allows, in MiB (int)
    ZstdStreamFailed,    // the cause, the library's words (wide)
    InspectStored,       // stored bytes (unsigned long), "zstd" or "raw", image bytes
                         // (unsigned long), ratio (wide)

    // Images signed with the site's keys.
    ImageNotSigned,
    SignatureRefused,     // signature file (wide), cause (narrow), key id (narrow)
    TrustedKeysRefused,   // keys file (wide), cause (narrow)
    TrustedKeysDisjoint,  // the -key: file (wide)

    // Images that cannot be written onto the target disk, and KRV trees that are not
    // laid out as a capture lays them.
    ImageIsDeviceNode,  // image name (wide)
    ImageIsTargetDisk,  // image name (wide), disk number (int)
    ImageHoldsNoSectors,
    DiskSectorSizeMismatch,  // disk number (int), the disk's and the image's bytes per
                             // sector (unsigned)
    MisplacedDotEntry,       // first cluster (unsigned)
    FolderWithoutSize,       // first cluster (unsigned)
    FileWithoutCluster,      // size (unsigned long)
    RunNotInImageFat,        // first cluster, clusters, the FAT's entry there (unsigned)

    // The run's record.
    RunRecordNotWritten,  // the report file (wide)

    // Volumes other tools made, and the code page of their short names.
    HiddenSectorsTaken,  // the boot sector's hidden sectors, the partition's start
                         // (unsigned long)
    CodePageUnknown,     // the value given (wide)

    // Signatures over the checksum files (minisign).
    SigningKeyRefused,  // the key file (wide)
    SigningKeyCause,    // the key file (wide), the cause (narrow)
    SigningNeedsChecksumFile,
    SignatureWriteFailed,  // the signature file (wide)
    ChecksumFileSigned,    // the checksum file (wide), key id (narrow)
    InspectNoSignature,
    InspectSignatureUnreadable,  // the signature file (wide)
    InspectSignatureMalformed,   // the signature file (wide), the cause (narrow)
    InspectSignature,            // key id (narrow), "ED" or "Ed" (narrow), trusted comment (wide)
    InspectSignatureVerified,
    InspectSignatureNotChecked,
    InspectSignatureNotVerified,  // the cause (narrow)

    // Putting a captured image in place.
    CompanionRemoveFailed,       // the older companion file (wide)
    ImagePlacedWithoutChecksum,  // the image (wide)
    ImageWriteFailedCause,       // the host's words (narrow)
    FileOpenFailedCause,         // the file (wide), the host's words (narrow)
    ChecksumFileNotOpened,       // the checksum file (wide)
};

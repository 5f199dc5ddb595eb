// The tool's own mount of a store's FAT16 volume: files under "\Hard Disk\" when the
// host has no kernel mount of DSK1:, read and written through a DiskDevice and the
// FAT engine. Every call mounts the volume afresh from the
// disk as it is now, so nothing cached outlives a dismount or a restore; an open
// file keeps only its own cluster list, and its writes go straight to the disk.
#pragma once

#include <memory>

#include "base/report.h"
#include "platform/files.h"

class DiskDevice;

// Every routine reaches the disk through a DiskDevice whose failures go to
// reporter's debug channel.

// Opens an existing file of DSKn:'s volume by its path below the volume's root
// (components separated by backslashes, each matched by long or short name without
// regard to case). FileMode::Read and FileMode::Update only: Create is refused, a
// read-only file is not opened for update, and a folder is not opened. The file
// reads and writes within its present size (a write that would grow it writes
// nothing) and fails its transfers once the store goes off line. nullptr with
// *error set when the store is off line, the path is not found, the volume cannot
// be mounted, or the file's cluster chain loops, leaves the FAT or the partition,
// or is too short for its size.
std::unique_ptr<File> OwnMountOpenFile(Reporter& reporter, int number, const wchar_t* path,
                                       FileMode mode, u32* error);
// The entry's kind and its read-only, hidden, system and archive bits; the volume's
// root is a folder. FileKind::None with *error set when it cannot be reached.
FileAttributes OwnMountGetAttributes(Reporter& reporter, int number, const wchar_t* path,
                                     u32* error);
// Sets the read-only, hidden, system and archive bits of the entry to those of bits
// (0 clears them), keeps its other bits, and writes the entry's directory sector back
// when it changed.
bool OwnMountSetAttributes(Reporter& reporter, int number, const wchar_t* path, u8 bits,
                           u32* error);

// The own mount of DSK1:, as the platform's files service reaches "\Hard Disk\";
// the program installs one with SetHardDiskVolume. Like any file system it says
// nothing itself: its failures are the files service's error codes.
class FlashDiskOwnMount : public HardDiskVolume {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    FileAttributes Attributes(const wchar_t* path) override;
    bool SetAttributes(const wchar_t* path, u8 bits) override;

  private:
    SilentReporter reporter_;
};

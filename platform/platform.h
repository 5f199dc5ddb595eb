// The host services the jobs use. Every job reaches disks, stores, files, the
// console, the clock and the power controls through Host(), never through the C
// library or POSIX directly. LinuxPlatform serves a real run; tests install a
// fake with SetHost().
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "platform/block_device.h"
#include "platform/terminal_ui.h"

// ---- Disks and stores ----------------------------------------------------

// The disk that holds the flash volume: "\Hard Disk\" and the system's settings.
inline constexpr int FLASH_DISK = 1;

// How a store operation ended.
enum class StoreResult {
    Done,
    NoStore,      // no such DSKn: (or DSK255: for a device that is not open)
    NoPartition,  // the store holds no partition to mount
    Failed,       // the store is known, but it could not be taken off line or back
};

// How a job holds its disk: shared with other jobs that only share it, or alone.
enum class DiskClaim {
    Shared,
    Exclusive,
};

enum class ClaimResult {
    Done,
    InUse,        // another job holds the disk
    Unavailable,  // no such DSKn:, or it cannot be opened: the job's own open says why
};

// DSK1: to DSK9: and their stores: a store is one DSKn: as the host sees it.
class Disks {
  public:
    virtual ~Disks() = default;
    // DSKn: as a block device; nullptr with *error set when there is none, when it is
    // the host's own system disk, or when it cannot be opened.
    virtual std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) = 0;
    // Takes DSKn:'s store off line, and mounts its first partition again.
    virtual StoreResult DismountStore(int number) = 0;
    virtual StoreResult MountStore(int number) = 0;
    // Whether the files of DSKn:'s volume can be reached now.
    virtual bool StoreOnline(int number) = 0;
    // Puts what the host's file system holds of DSKn:'s volume on the disk.
    virtual void FlushStoreFiles(int number) = 0;
    // Holds DSKn: for the job until ReleaseDisk (or the end of the process): other
    // jobs cannot claim it exclusively meanwhile, nor at all while it is held
    // exclusively. Never waits. The job's own opens of the disk are not affected.
    virtual ClaimResult ClaimDisk(int number, DiskClaim claim) = 0;
    virtual void ReleaseDisk(int number) = 0;
};

// ---- Files ---------------------------------------------------------------

enum class FileMode {
    Read,    // an existing file, for reading ("rb")
    Create,  // a new or truncated file, for writing ("wb")
    Update,  // an existing file, for reading and writing in place ("r+b")
};

inline constexpr u32 INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr u32 FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr u32 FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr u32 FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr u32 FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr u32 FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr u32 FILE_ATTRIBUTE_NORMAL = 0x80;

// An open file. Transfers follow fread/fwrite: they return whole records.
class File {
  public:
    virtual ~File() = default;
    virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
    virtual size_t Write(const void* buffer, size_t size, size_t count) = 0;
    // whence is SEEK_SET, SEEK_CUR or SEEK_END.
    virtual bool Seek(i64 offset, int whence) = 0;
    virtual i64 Tell() = 0;
    // Puts what was written on the medium; false when that failed.
    virtual bool Flush() = 0;
    // Flushes a written file and closes it; false when either failed.
    virtual bool Close() = 0;
    // True once a write, Flush or Close failed because the file's medium is full.
    virtual bool NoSpaceLeft() const { return false; }
    // Makes a file shorter than length bytes that long, the bytes added reading as
    // zeros, and leaves a longer one as it is; the position is left anywhere. Files
    // that can hold holes add none of the medium's space for them.
    virtual bool ExtendTo(i64 length) {
        // Any file can: one zero byte at the new end.
        if (!Seek(0, SEEK_END))
            return false;
        const i64 end = Tell();
        if (end < 0)
            return false;
        const u8 zero = 0;
        return end >= length || (Seek(length - 1, SEEK_SET) && Write(&zero, 1, 1) == 1);
    }
};

// ---- Time ----------------------------------------------------------------

struct LocalTime {
    u16 wYear;
    u16 wMonth;
    u16 wDay;
    u16 wHour;
    u16 wMinute;
    u16 wSecond;
};

// ---- Services ------------------------------------------------------------

// Why a name cannot take a new image file.
enum class OutputRefusal {
    None,         // it may
    Disk,         // it is (a link to) the file or device of a DSKn:
    DeviceNode,   // a block or character device
    Fifo,
    Socket,
    Folder,
    NotWritable,  // it exists and the caller may not write it
};

// Why a new folder tree cannot be made at a name.
enum class FolderRefusal {
    None,      // it can
    NotEmpty,  // a folder that holds something is there
    NotFolder,  // something other than a folder is there
    Link,      // the name, or a folder on the way to it, is a symbolic link
    Failed,    // its parent folder cannot be reached, or the new folder cannot be made
};

// Folders and files made inside a new folder beside the tree's final place and put
// there whole by Commit; a tree dropped without Commit is removed with all it holds.
// Folder 0 is the top; MakeFolder numbers the others. A name is one component:
// never empty, "." or "..", never holding "/"; nothing is made through a symbolic
// link, and a name that exists already is refused.
class FolderTree {
  public:
    virtual ~FolderTree() = default;
    // A new folder name in folder parent: its number, or -1.
    virtual int MakeFolder(int parent, const wchar_t* name) = 0;
    // A new empty file name in folder parent, open for writing; nullptr when it
    // cannot be made.
    virtual std::unique_ptr<File> MakeFile(int parent, const wchar_t* name) = 0;
    // Sets the modification time of the file name in folder parent (written and
    // closed) to the local time given.
    virtual bool SetFileTime(int parent, const wchar_t* name, const LocalTime& time) = 0;
    // Sets a folder's modification time and closes it: nothing more is made in it.
    virtual bool FinishFolder(int folder, const LocalTime& time) = 0;
    // Puts the tree, on its medium, in place under its name.
    virtual bool Commit() = 0;
};


// Why the image named by a URL could not be had.
enum class RemoteFailureKind {
    None,
    Status,        // the server answered with a status that is neither data nor "try later"
    NoRanges,      // the server sends the whole file for a byte range
    ShortBody,     // the body ended before the range it announced, also after retries
    BadRange,      // the server sent another range than the one asked for
    Changed,       // the file's size or validator changed between two requests
    NoAnswer,      // no HTTP answer came (no connection, timeout), also after retries
    Transfer,      // the transfer broke off after the status came, also after retries
};

struct RemoteFailure {
    RemoteFailureKind kind = RemoteFailureKind::None;
    std::wstring url;     // as given, without user name and password
    long status = 0;      // the last HTTP status received, 0 when none came
    std::wstring detail;  // the transfer's own words for NoAnswer and Transfer
};

// True when path names an image on a web server (http:// or https://, letter case
// ignored).
bool IsUrl(const wchar_t* path);

// Files by name; a path beginning with "\Hard Disk\" names a file on DSK1:'s volume,
// one beginning with http:// or https:// a file on a web server, for reading only.
class Files {
  public:
    virtual ~Files() = default;
    virtual std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) = 0;
    // For a URL, INVALID_FILE_ATTRIBUTES only when the server says the file is not
    // there (404, 410); a server that cannot be reached leaves the failure to the open.
    virtual u32 GetFileAttributes(const wchar_t* path) = 0;
    virtual bool SetFileAttributes(const wchar_t* path, u32 attributes) = 0;
    virtual bool DeleteFile(const wchar_t* path) = 0;
    // Puts a complete file in place of another, replacing it in one step.
    virtual bool ReplaceFile(const wchar_t* from, const wchar_t* to) = 0;
    // Whether path may be created or replaced as an image file: it must not name a
    // disk, a device node, a FIFO, a socket or a folder, and when it exists the caller
    // must be allowed to write it. A name that cannot be looked up now is not refused.
    virtual OutputRefusal CheckOutputFile(const wchar_t* path) = 0;
    // Why the last attribute query, open or read of the URL path failed for good;
    // kind None when nothing of it failed.
    virtual RemoteFailure RemoteFailureOf(const wchar_t* path) {
        (void)path;
        return {};
    }
    // A tree to be put in place at path, which must not exist or be an empty folder;
    // nullptr with *refusal set when it cannot.
    virtual std::unique_ptr<FolderTree> NewFolderTree(const wchar_t* path,
                                                      FolderRefusal* refusal) = 0;
};

// The files of the flash volume when the host has no mount of its own of it: the
// tool's own mount, which the program installs (SetHardDiskVolume). path is below
// the volume's root.
class HardDiskVolume {
  public:
    virtual ~HardDiskVolume() = default;
    virtual std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) = 0;
    virtual u32 GetFileAttributes(const wchar_t* path) = 0;
    virtual bool SetFileAttributes(const wchar_t* path, u32 attributes) = 0;
};
// Installs the volume that serves "\Hard Disk\" without a host mount; nullptr: none.
void SetHardDiskVolume(HardDiskVolume* volume);

// Why a descriptor cannot carry a calling program's lines.
enum class CallerRefusal {
    None,
    NotOpen,
    Disk,     // a block device, or the file or device of a DSKn:
    Folder,
    OwnFile,  // a file the run opens itself
};

class Console {
  public:
    virtual ~Console() = default;
    virtual void Write(const wchar_t* text) = 0;
    // Reads one line of at most count - 1 characters (the newline included when it
    // fits) into buffer and terminates it; false at the end of input.
    virtual bool ReadLine(wchar_t* buffer, int count) = 0;
    // One character, or -1 at the end of input.
    virtual int ReadChar() = 0;
    virtual void Debug(const wchar_t* text) = 0;
    // Standard error, for the error texts a calling program also receives.
    virtual void Error(const wchar_t* text) = 0;
    // One line of UTF-8 text to a calling program's descriptor. A caller that has
    // gone away is not an error.
    virtual void CallerLine(int descriptor, const char* line) = 0;
    // Whether descriptor may carry a calling program's lines: it must be open, and
    // not a disk, a folder or one of the count files named in files.
    virtual CallerRefusal CheckCallerDescriptor(int descriptor, const wchar_t* const* files,
                                                int count) = 0;
};

// A wrapping millisecond tick count, the local clock, and a plain sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual u32 Tick() = 0;
    virtual LocalTime Now() = 0;
    virtual void Sleep(u32 milliseconds) = 0;
};

class Power {
  public:
    virtual ~Power() = default;
    virtual void PreventSuspend() = 0;
    virtual void AllowSuspend() = 0;
    // Puts every disk's data on its medium and restarts the machine, as configured.
    virtual void Reset() = 0;
};

// Interruption (SIGINT, SIGTERM, SIGHUP on a host). While deferred, an interrupt is
// only recorded, so that a job can put the disk back before the run ends; otherwise
// it ends the process at once.
class Interrupts {
  public:
    virtual ~Interrupts() = default;
    virtual void Defer(bool defer) = 0;
    // The recorded interrupt's signal number, 0 when none arrived.
    virtual int Signal() = 0;
};

// The machine's firmware tables.
class Firmware {
  public:
    virtual ~Firmware() = default;
    // Fills view with the size bytes of the BIOS area from physical address 0xF0000
    // (size at most 64 KiB); false with *error set when it cannot be had.
    virtual bool ReadBiosArea(u8* view, u32 size, u32* error) = 0;
    // The SMBIOS entry point and structure table as the kernel exports them; false
    // when the host has none to give.
    virtual bool ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) {
        (void)entryPoint;
        (void)table;
        return false;
    }
};

// The terminal's windows: TerminalUi, in platform/terminal_ui.h.

// Every service of the host, as the program reaches it.
struct HostServices {
    Disks& disks;
    Files& files;
    Console& console;
    Clock& clock;
    Power& power;
    Interrupts& interrupts;
    Firmware& firmware;
    TerminalUi& ui;
};

// The services every job uses. Default to the Linux host.
const HostServices& Host();
// Installs other services (tests); nullptr restores the Linux host. The services
// must outlive their installation.
void SetHost(const HostServices* services);

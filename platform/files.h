// Files by name (Host().files): the host's, the flash volume's and those on web
// servers, and the folder trees a job makes.
#pragma once

#include <memory>
#include <string>

#include "base/types.h"
#include "platform/clock.h"
#include "platform/file.h"

// What a name holds.
enum class FileKind {
    None,  // nothing, or nothing that can be reached now
    File,
    Folder,
};

// The attribute bits of a file as a FAT directory entry holds them. The flash
// volume's own mount keeps all four; the host's file system keeps FILE_READ_ONLY
// alone (the owner's write permission) and shows every file as FILE_ARCHIVE.
inline constexpr u8 FILE_READ_ONLY = 0x01;
inline constexpr u8 FILE_HIDDEN = 0x02;
inline constexpr u8 FILE_SYSTEM = 0x04;
inline constexpr u8 FILE_ARCHIVE = 0x20;

struct FileAttributes {
    FileKind kind = FileKind::None;
    u8 bits = 0;  // FILE_READ_ONLY, FILE_HIDDEN, FILE_SYSTEM, FILE_ARCHIVE
    bool Exists() const { return kind != FileKind::None; }
    bool operator==(const FileAttributes&) const = default;
};

// Why a name cannot take a new image file.
enum class OutputRefusal {
    None,        // it may
    Disk,        // it is (a link to) the file or device of a DSKn:
    DeviceNode,  // a block or character device
    Fifo,
    Socket,
    Folder,
    NotWritable,  // it exists and the caller may not write it
};

// Why a name cannot be read as the image of a job that writes a disk.
enum class ImageSourceRefusal {
    None,        // it may (or it cannot be looked up now: the open judges it)
    DeviceNode,  // a character device: its bytes are no image
    Target,      // it is the target disk itself: its file, its device, or the
                 // file behind the loop device on one side
};

// Why a new folder tree cannot be made at a name.
enum class FolderRefusal {
    None,       // it can
    NotEmpty,   // a folder that holds something is there
    NotFolder,  // something other than a folder is there
    Link,       // the name, or a folder on the way to it, is a symbolic link
    Failed,     // its parent folder cannot be reached, or the new folder cannot be made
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
    virtual bool SetFileTime(int parent, const wchar_t* name, const SystemTime& time) = 0;
    // Sets a folder's modification time and closes it: nothing more is made in it.
    virtual bool FinishFolder(int folder, const SystemTime& time) = 0;
    // Puts the tree, on its medium, in place under its name.
    virtual bool Commit() = 0;
};

// Why the image named by a URL could not be had.
enum class RemoteFailureKind {
    None,
    Status,     // the server answered with a status that is neither data nor "try later"
    NoRanges,   // the server sends the whole file for a byte range
    ShortBody,  // the body ended before the range it announced, also after retries
    BadRange,   // the server sent another range than the one asked for
    Changed,    // the file's size or validator changed between two requests
    NoAnswer,   // no HTTP answer came (no connection, timeout), also after retries
    Transfer,   // the transfer broke off after the status came, also after retries
};

struct RemoteFailure {
    RemoteFailureKind kind = RemoteFailureKind::None;
    std::wstring url;     // as given, without user name and password
    long status = 0;      // the last HTTP status received, 0 when none came
    std::wstring detail;  // the transfer's own words for NoAnswer and Transfer
};

// Why a stream could not be kept whole in a file of its own.
enum class StreamKeepKind {
    None,
    NoFile,  // no temporary file could be made
    Write,   // the temporary file did not take the whole stream (its medium is full)
    Read,    // the stream could not be read to its end
};

struct StreamKeepFailure {
    StreamKeepKind kind = StreamKeepKind::None;
    std::wstring folder;  // where the temporary file was to be
    std::wstring reason;  // the host's words for what failed
};

// Files by name; a path beginning with "\Hard Disk\" names a file on DSK1:'s volume,
// one beginning with http:// or https:// a file on a web server, for reading only.
// "-" opened with FileMode::Create is standard output, once, written in order.
class Files {
  public:
    virtual ~Files() = default;
    virtual std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) = 0;
    // Sets standard output aside for an image written to it: from here on what the
    // program writes to its standard output goes to standard error, and "-" opened
    // for writing gets the stream itself. False when the host cannot.
    virtual bool ReserveStandardOutput() { return false; }
    // What path holds. For a URL, FileKind::None only when the server says the file
    // is not there (404, 410); a server that cannot be reached leaves the failure to
    // the open.
    virtual FileAttributes Attributes(const wchar_t* path) = 0;
    // Whether the name itself is there, also where what it leads to cannot be
    // reached (a symbolic link whose target is gone); Attributes follows it.
    virtual bool NameExists(const wchar_t* path) { return Attributes(path).Exists(); }
    // Sets a file's attribute bits to bits (0 clears them).
    virtual bool SetAttributes(const wchar_t* path, u8 bits) = 0;
    // Removes the file path names.
    virtual bool Remove(const wchar_t* path) = 0;
    // Puts a complete file in place of another, replacing it in one step.
    virtual bool ReplaceFile(const wchar_t* from, const wchar_t* to) = 0;
    // Appends bytes to the file path in one write at its end, as it is then (several
    // programs may append to one file at once), creating the file if there is none, and
    // puts them on the medium; false when any of that failed.
    virtual bool AppendDurably(const wchar_t* path, const std::string& bytes) {
        (void)path;
        (void)bytes;
        return false;
    }
    // Whether path may be created or replaced as an image file: it must not name a
    // disk, a device node, a FIFO, a socket or a folder, and when it exists the caller
    // must be allowed to write it. A name that cannot be looked up now is not refused.
    virtual OutputRefusal CheckOutputFile(const wchar_t* path) = 0;
    // Whether path may be read as the image written onto DSKn: (targetDisk).
    virtual ImageSourceRefusal CheckImageSource(const wchar_t* path, int targetDisk) {
        (void)path;
        (void)targetDisk;
        return ImageSourceRefusal::None;
    }
    // Why the last attribute query, open or read of the URL path failed for good;
    // kind None when nothing of it failed.
    virtual RemoteFailure RemoteFailureOf(const wchar_t* path) {
        (void)path;
        return {};
    }
    // A File holding the whole of stream (standard input, File::Sequential), read once
    // from where it stands to its end, that reads and seeks as any file: a temporary
    // file without a name, gone when the File is. nullptr with *failure set when the
    // stream cannot be kept; nothing of it is left behind then either.
    virtual std::unique_ptr<File> KeepStream(File& stream, StreamKeepFailure* failure) = 0;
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
    virtual FileAttributes Attributes(const wchar_t* path) = 0;
    virtual bool SetAttributes(const wchar_t* path, u8 bits) = 0;
};
// Installs the volume that serves "\Hard Disk\" without a host mount; nullptr: none.
void SetHardDiskVolume(HardDiskVolume* volume);

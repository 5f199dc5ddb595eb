// The host services the jobs use. Every job reaches devices, stores, files, the
// console, the clock and the power controls through Host(), never through the C
// library or POSIX directly. LinuxPlatform serves a real run; tests install a
// fake with SetHost().
#pragma once

#include <cstdio>
#include <memory>

#include "base/types.h"

// ---- Block devices -------------------------------------------------------

// Geometry record of a block device, as the driver answers IOCTL_DISK_GETINFO.
struct DiskInfo {
    u32 dwTotalSectors;
    u32 dwBytesPerSector;
    u32 dwCylinders;
    u32 dwHeads;
    u32 dwSectors;
    u32 dwFlags;
};
inline constexpr u32 DISK_INFO_SIZE = 24;

struct SgBuffer {
    u8* pBuffer;
    u32 dwLength;
};

// One scatter/gather transfer request with a single buffer.
struct SgRequest {
    u32 dwStartSector;
    u32 dwNumSectors;
    u32 dwNumBuffers;
    u32 dwStatus;
    void* pCallback;
    SgBuffer buffers[1];
};
inline constexpr u32 SG_REQ_SIZE = 28;

inline constexpr u32 IOCTL_DISK_GETINFO = 0x71C00;
inline constexpr u32 IOCTL_DISK_READ = 0x75C08;
inline constexpr u32 IOCTL_DISK_WRITE = 0x79C0C;
// Puts every sector written so far on the medium; no buffers.
inline constexpr u32 IOCTL_DISK_FLUSH_CACHE = 0x71C24;

// ---- Store manager -------------------------------------------------------

inline constexpr u32 PARTITION_INFO_SIZE = 296;

// Partition-information record; only the size and the name are used.
struct PartitionInfo {
    u32 cbSize;
    wchar_t szPartitionName[32];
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

// ---- Power ---------------------------------------------------------------

inline constexpr u32 POWER_STATE_RESET = 0x00800000;

class Platform {
  public:
    virtual ~Platform() = default;

    // Block devices "DSKn:". OpenDevice returns INVALID_HANDLE on failure.
    virtual Handle OpenDevice(const wchar_t* name) = 0;
    virtual bool CloseDevice(Handle device) = 0;
    virtual bool DeviceIoControl(Handle device, u32 code, void* in, u32 inSize, void* out,
                                 u32 outSize) = 0;
    // The error code of the last failed platform call on this thread.
    virtual u32 GetLastError() = 0;

    // Store manager: a store is one "DSKn:" as the host sees it.
    virtual Handle OpenStore(const wchar_t* name) = 0;
    virtual bool DismountStore(Handle store) = 0;
    virtual Handle FindFirstPartition(Handle store, PartitionInfo* info) = 0;
    virtual Handle OpenPartition(Handle store, const wchar_t* name) = 0;
    virtual bool MountPartition(Handle partition) = 0;
    virtual void FindClosePartition(Handle search) = 0;
    virtual void CloseHandle(Handle handle) = 0;

    // Files by name; a path beginning with "\Hard Disk\" names a file on DSK1:'s volume.
    virtual std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) = 0;
    virtual u32 GetFileAttributes(const wchar_t* path) = 0;
    virtual bool SetFileAttributes(const wchar_t* path, u32 attributes) = 0;
    virtual bool DeleteFile(const wchar_t* path) = 0;
    // Puts a complete file in place of another, replacing it in one step.
    virtual bool ReplaceFile(const wchar_t* from, const wchar_t* to) = 0;

    // Console and debug output.
    virtual void ConsoleWrite(const wchar_t* text) = 0;
    // Reads one line of at most count - 1 characters (the newline included when it
    // fits) into buffer and terminates it; false at the end of input.
    virtual bool ConsoleReadLine(wchar_t* buffer, int count) = 0;
    // One character, or -1 at the end of input.
    virtual int ConsoleReadChar() = 0;
    virtual void DebugWrite(const wchar_t* text) = 0;
    // Standard error, for the error texts a calling program also receives.
    virtual void ErrorWrite(const wchar_t* text) = 0;

    // Time: a wrapping millisecond tick count, the local clock, and a plain sleep.
    virtual u32 TickCount() = 0;
    virtual LocalTime GetLocalTime() = 0;
    virtual void Sleep(u32 milliseconds) = 0;

    // Power and the rest.
    virtual void PreventSuspend() = 0;
    virtual void AllowSuspend() = 0;
    virtual void PrepareReset() = 0;
    virtual void SetSystemPowerState(const wchar_t* state, u32 flags, u32 options) = 0;
    virtual void FlushRegistry() = 0;

    // Interruption (SIGINT, SIGTERM, SIGHUP on a host). While deferred, an interrupt
    // is only recorded, so that a job can put the disk back before the run ends;
    // otherwise it ends the process at once.
    virtual void DeferInterrupts(bool defer) = 0;
    // The recorded interrupt's signal number, 0 when none arrived.
    virtual int InterruptSignal() = 0;

    // A calling program's channel: a nonzero window that is not one of the program's
    // own (platform/terminal_ui.h) is an open descriptor. One line of UTF-8 text to
    // it; a caller that has gone away is not an error.
    virtual void WriteCallerLine(int descriptor, const char* line) = 0;

    // Physical memory view: reserve address space, then map physical memory into it
    // (physicalShifted is the physical address shifted right by 8).
    virtual u8* VirtualAlloc(u32 size) = 0;
    virtual bool VirtualCopy(u8* view, u32 physicalShifted, u32 size, u32 protect) = 0;
};

// The platform every job uses. Defaults to the Linux host.
Platform& Host();
// Installs another platform (tests); nullptr restores the Linux host.
void SetHost(Platform* platform);

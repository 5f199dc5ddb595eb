// The Linux host: block devices and stores from VODRA_DSKn, host files, standard
// streams, the monotonic clock. Its members are spread over the linux_*.cpp files
// by service.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host_disks.h"
#include "platform/platform.h"

class LinuxPlatform : public Platform {
  public:
    LinuxPlatform();
    ~LinuxPlatform() override;

    Handle OpenDevice(const wchar_t* name) override;
    bool CloseDevice(Handle device) override;
    bool DeviceIoControl(Handle device, u32 code, void* in, u32 inSize, void* out,
                         u32 outSize) override;
    u32 GetLastError() override;

    Handle OpenStore(const wchar_t* name) override;
    bool DismountStore(Handle store) override;
    Handle FindFirstPartition(Handle store, PartitionInfo* info) override;
    Handle OpenPartition(Handle store, const wchar_t* name) override;
    bool MountPartition(Handle partition) override;
    void FindClosePartition(Handle search) override;
    void CloseHandle(Handle handle) override;

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    u32 GetFileAttributes(const wchar_t* path) override;
    bool SetFileAttributes(const wchar_t* path, u32 attributes) override;
    bool DeleteFile(const wchar_t* path) override;
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override;

    void ConsoleWrite(const wchar_t* text) override;
    bool ConsoleReadLine(wchar_t* buffer, int count) override;
    int ConsoleReadChar() override;
    void DebugWrite(const wchar_t* text) override;
    void ErrorWrite(const wchar_t* text) override;

    u32 TickCount() override;
    LocalTime GetLocalTime() override;
    void Sleep(u32 milliseconds) override;

    void PreventSuspend() override;
    void AllowSuspend() override;
    void PrepareReset() override;
    void SetSystemPowerState(const wchar_t* state, u32 flags, u32 options) override;
    void FlushRegistry() override;
    void DeferInterrupts(bool defer) override;
    int InterruptSignal() override;

    void WriteCallerLine(int descriptor, const char* line) override;

    u8* VirtualAlloc(u32 size) override;
    bool VirtualCopy(u8* view, u32 physicalShifted, u32 size, u32 protect) override;

  protected:
    // Maps a path of the program to a host path ("\Hard Disk\..." through DSK1:'s mount).
    // Empty when the path cannot be reached now.
    std::string HostPath(const wchar_t* path);
    void SetLastError(u32 code);

  private:
    struct Device {
        int number = 0;
        int fd = -1;
        DiskConfig config;
        u64 totalSectors = 0;
        bool written = false;
        bool mountedByHost = false;  // refreshed whenever the store changes
        // Consecutive writes gathered into one run before they reach the disk.
        std::vector<u8> pending;
        u64 pendingStart = 0;
        size_t pendingLength = 0;
    };
    bool FlushPending(Device* device);
    void RefreshHostMounts(int number);
    struct Store {
        enum Kind { StoreHandle, SearchHandle, PartitionHandle } kind = StoreHandle;
        int number = 0;
    };
    std::mutex lock_;
    std::map<Handle, std::unique_ptr<Device>> devices_;
    std::map<Handle, std::unique_ptr<Store>> stores_;
    Handle nextHandle_ = 0x100;
    int inhibitFd_ = -1;
    std::vector<std::unique_ptr<u8[]>> views_;
};

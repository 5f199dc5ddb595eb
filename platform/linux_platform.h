// The Linux host: block devices and stores from VODRA_DSKn, host files, standard
// streams, the monotonic clock, the firmware's tables. Its members are spread over
// the linux_*.cpp files by service.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

class LinuxPlatform : public Disks,
                      public Files,
                      public Console,
                      public Clock,
                      public Power,
                      public Interrupts,
                      public Firmware,
                      public TerminalUi {
  public:
    LinuxPlatform();
    ~LinuxPlatform() override;
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    // This platform's services, for SetHost.
    const HostServices& Services() const { return services_; }

    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override;
    StoreResult DismountStore(int number) override;
    StoreResult MountStore(int number) override;
    bool StoreOnline(int number) override;
    void FlushStoreFiles(int number) override;

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    u32 GetFileAttributes(const wchar_t* path) override;
    bool SetFileAttributes(const wchar_t* path, u32 attributes) override;
    bool DeleteFile(const wchar_t* path) override;
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override;

    void Write(const wchar_t* text) override;
    bool ReadLine(wchar_t* buffer, int count) override;
    int ReadChar() override;
    void Debug(const wchar_t* text) override;
    void Error(const wchar_t* text) override;
    void CallerLine(int descriptor, const char* line) override;

    u32 Tick() override;
    LocalTime Now() override;
    void Sleep(u32 milliseconds) override;

    void PreventSuspend() override;
    void AllowSuspend() override;
    void Reset() override;

    void Defer(bool defer) override;
    int Signal() override;

    bool ReadBiosArea(u8* view, u32 size, u32* error) override;

    bool IsOwnWindow(WindowHandle window) override;
    void SendWindowMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                           std::intptr_t lParam) override;
    void PostWindowMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                           std::intptr_t lParam) override;
    int MessageBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                   u32 type) override;
    bool StartThread(void (*routine)(void*), void* argument) override;

  protected:
    // Maps a path of the program to a host path ("\Hard Disk\..." through DSK1:'s mount).
    // Empty when the path cannot be reached now.
    std::string HostPath(const wchar_t* path);

  private:
    HostServices services_;
    int inhibitFd_ = -1;
};

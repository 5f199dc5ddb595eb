// The Linux host, one class per service: block devices and stores from VODRA_DSKn,
// host files, standard streams, the monotonic clock, power and reset, signals, the
// firmware's tables and the terminal's windows. LinuxPlatform holds one of each.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/firmware.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "platform/power.h"
#include "platform/terminal_ui.h"

class InputStream;

class LinuxDisks : public Disks {
  public:
    // Refusals (the system disk, a write under a host mount) are told on console's
    // debug output.
    explicit LinuxDisks(Console& console) : console_(console) {}
    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override;
    std::unique_ptr<BlockDevice> OpenDiskForReading(int number, u32* error) override;
    StoreResult DismountStore(int number) override;
    StoreResult MountStore(int number) override;
    bool StoreOnline(int number) override;
    void FlushRegistry(int number) override;
    ClaimResult ClaimDisk(int number, DiskClaim claim) override;
    void ReleaseDisk(int number) override;
    std::wstring DiskPath(int number) override;

  private:
    // access: O_RDWR or O_RDONLY.
    std::unique_ptr<BlockDevice> OpenDiskWith(int number, int access, u32* error);
    Console& console_;
};

struct UploadAnswer;

class LinuxFiles : public Files {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    FileAttributes Attributes(const wchar_t* path) override;
    bool NameExists(const wchar_t* path) override;
    bool SetAttributes(const wchar_t* path, u8 bits) override;
    bool Remove(const wchar_t* path) override;
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override;
    bool AppendDurably(const wchar_t* path, const std::string& bytes) override;
    OutputRefusal CheckOutputFile(const wchar_t* path) override;
    ImageSourceRefusal CheckImageSource(const wchar_t* path, int targetDisk) override;
    std::unique_ptr<FolderTree> NewFolderTree(const wchar_t* path, FolderRefusal* refusal) override;
    RemoteFailure RemoteFailureOf(const wchar_t* path) override;
    bool ReserveStandardOutput() override;
    // In $TMPDIR, or /tmp when it is not set.
    std::unique_ptr<File> KeepStream(File& stream, StreamKeepFailure* failure) override;

  private:
    // Records why an upload to name (or its move from name) failed, for
    // RemoteFailureOf; under the image's name too when name is its partial name.
    void NoteUploadFailure(const std::wstring& name, const UploadAnswer& answer);

    // The descriptor of the standard output set aside, -1 before, -2 once opened.
    int reservedOutput_ = -1;
    // Standard input as an image ("-" opened for reading), made at the first open.
    std::shared_ptr<InputStream> input_;
    // The failures of images by URL, by the name given; files opened from here
    // record theirs as their reads fail.
    std::shared_ptr<std::map<std::wstring, RemoteFailure>> remoteFailures_ =
        std::make_shared<std::map<std::wstring, RemoteFailure>>();
};

class LinuxConsole : public Console {
  public:
    // Opens the debug output's file at once, before a job can use up the descriptors.
    LinuxConsole();
    ~LinuxConsole() override;
    LinuxConsole(const LinuxConsole&) = delete;
    LinuxConsole& operator=(const LinuxConsole&) = delete;
    void Write(const wchar_t* text) override;
    bool ReadLine(wchar_t* buffer, int count) override;
    int ReadChar() override;
    void Debug(const wchar_t* text) override;
    void Error(const wchar_t* text) override;
    void CallerLine(CallerDescriptor caller, const char* line) override;
    CallerRefusal CheckCallerDescriptor(CallerDescriptor caller, const wchar_t* const* files,
                                        int count) override;

  private:
    // The debug output's file, kept open, so that a run out of descriptors can still
    // say so. Opened again when VODRA_DEBUG_OUTPUT names another file.
    std::string debugPath_;
    int debugFd_ = -1;
};

class LinuxClock : public Clock {
  public:
    u32 Tick() override;
    SystemTime Now() override;
    u64 UnixSeconds() override;
    void Sleep(u32 milliseconds) override;
};

class LinuxPower : public Power {
  public:
    explicit LinuxPower(Console& console) : console_(console) {}
    ~LinuxPower() override;
    LinuxPower(const LinuxPower&) = delete;
    LinuxPower& operator=(const LinuxPower&) = delete;
    void PreventSuspend() override;
    void AllowSuspend() override;
    void Reset() override;

  private:
    Console& console_;
    int inhibitPid_ = -1;
};

class LinuxInterrupts : public Interrupts {
  public:
    LinuxInterrupts();  // takes SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE and SIGXFSZ
    void Defer(bool defer) override;
    int Signal() override;
};

class LinuxFirmware : public Firmware {
  public:
    bool ReadBiosArea(u8* view, u32 size, u32* error) override;
    // From /sys/firmware/dmi/tables, or the folder VODRA_DMI_TABLES names.
    bool ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) override;
};

// The program's windows and message boxes through the window system on the
// controlling terminal, each window thread a thread of its own.
class LinuxTerminalUi : public TerminalUi {
  public:
    bool OpenTerminal() override;
    bool StartThread(void (*routine)(void*), void* argument) override;
    bool IsOwnWindow(WindowHandle window) override;
    void Send(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override;
    void Post(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override;
    BoxAnswer ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                      BoxButtons buttons) override;
};

// Every Linux service, for Host() and for tests that use the real host.
class LinuxPlatform {
  public:
    LinuxPlatform() = default;
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    const HostServices& Services() const { return services_; }

    LinuxConsole console;
    LinuxDisks disks{console};
    LinuxFiles files;
    LinuxClock clock;
    LinuxPower power{console};
    LinuxInterrupts interrupts;
    LinuxFirmware firmware;
    LinuxTerminalUi ui;

  private:
    HostServices services_{disks, files, console, clock, power, interrupts, firmware, ui};
};

// A platform for tests: in-memory disks that can report any geometry and fail a
// chosen sector, captured console and debug output, scripted console input, a clock
// that tests set, sleeps that return at once, and a record of store, reset and
// caller-channel calls. Files stay on the host file system.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/linux_platform.h"

struct FakeDisk {
    std::vector<u8> data;  // the whole disk
    DiskInfo info{};       // the driver's geometry answer
    bool answerSecondFormOnly = false;
    bool failGeometry = false;
    bool failClose = false;
    bool storeKnown = true;  // the store manager knows the store
    bool failDismount = false;
    bool failMount = false;
    i64 failReadAt = -1;     // a read that covers this sector fails
    i64 failWriteAt = -1;    // a write that covers this sector fails
    bool failFlush = false;  // putting the writes on the medium fails
    int writes = 0;
};

// A disk of count sectors of bytesPerSector bytes, with the driver reporting no
// heads and no sectors per track.
FakeDisk MakeFakeDisk(u32 count, u32 bytesPerSector = 512);

class FakePlatform : public LinuxPlatform {
  public:
    FakePlatform();            // installs itself as the host
    ~FakePlatform() override;  // puts the Linux host back

    std::map<int, FakeDisk> disks;    // DSKn: by n
    std::wstring console;             // everything written to the console
    std::wstring debug;               // everything written to the debug output
    std::wstring errors;              // standard error
    std::wstring input;               // what the console reads, consumed from the front
    std::vector<std::string> events;  // "dismount DSK1:", "mount DSK1:", "reset", ...
    std::map<int, std::vector<std::string>> callerLines;
    u32 now = 1000;  // the tick count
    u32 slept = 0;   // milliseconds of sleeps asked for
    int openDevices = 0;

    Handle OpenDevice(const wchar_t* name) override;
    bool CloseDevice(Handle device) override;
    bool DeviceIoControl(Handle device, u32 code, void* in, u32 inSize, void* out,
                         u32 outSize) override;

    Handle OpenStore(const wchar_t* name) override;
    bool DismountStore(Handle store) override;
    Handle FindFirstPartition(Handle store, PartitionInfo* info) override;
    Handle OpenPartition(Handle store, const wchar_t* name) override;
    bool MountPartition(Handle partition) override;
    void FindClosePartition(Handle search) override;
    void CloseHandle(Handle handle) override;

    void ConsoleWrite(const wchar_t* text) override { console += text; }
    bool ConsoleReadLine(wchar_t* buffer, int count) override;
    int ConsoleReadChar() override;
    void DebugWrite(const wchar_t* text) override { debug += text; }
    void ErrorWrite(const wchar_t* text) override { errors += text; }

    u32 TickCount() override { return now; }
    void Sleep(u32 milliseconds) override { slept += milliseconds; }

    void PreventSuspend() override { events.push_back("prevent-suspend"); }
    void AllowSuspend() override { events.push_back("allow-suspend"); }
    void PrepareReset() override { events.push_back("prepare-reset"); }
    void SetSystemPowerState(const wchar_t* state, u32 flags, u32 options) override;
    void FlushRegistry() override { events.push_back("flush-registry"); }
    void DeferInterrupts(bool defer) override { deferring = defer; }
    int InterruptSignal() override { return interruptSignal; }
    bool deferring = false;
    int interruptSignal = 0;  // tests set it to simulate an interrupt

    void WriteCallerLine(int descriptor, const char* line) override {
        callerLines[descriptor].push_back(line);
    }

  private:
    struct Open {
        int number;
        int kind;  // 0 device, 1 store, 2 search, 3 partition
    };
    std::map<Handle, Open> handles_;
    Handle next_ = 0x5000;
    FakeDisk* DiskOf(Handle h, int kind);
};

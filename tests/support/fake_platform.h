// A platform for tests: in-memory disks (a MemoryBlockDevice behind the fault
// wrapper) that can report any geometry and fail a chosen sector, captured console
// and debug output, scripted console input, a clock that tests set, sleeps that
// return at once, and a record of store, reset and caller-channel calls. Files,
// firmware and windows are the Linux host's.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/fault_block_device.h"
#include "host/linux_platform.h"

// The driver's answer to the geometry query, as a test sets it.
struct FakeGeometry {
    u32 totalSectors = 0;
    u32 bytesPerSector = 0;
    u32 heads = 0;
    u32 sectorsPerTrack = 0;
};

struct FakeDisk {
    std::vector<u8> data;               // the whole disk
    FakeGeometry info;                  // the driver's geometry answer
    bool answerSecondFormOnly = false;  // the first geometry query of each open fails
    bool failGeometry = false;
    bool failClose = false;
    bool storeKnown = true;  // the host knows the store
    bool failDismount = false;
    bool failMount = false;
    i64 failReadAt = -1;            // a read that covers this sector fails
    i64 failWriteAt = -1;           // a write that covers this sector fails
    int failWriteOccurrence = -1;   // only that covering write fails (0: the first); -1: every one
    bool failFlush = false;         // putting the writes on the medium fails
    i64 crashAfterWrites = -1;      // writes after this many are lost (the power went)
    i64 changeSector = -1;          // a write of this sector lands with its first byte inverted
    int changeOccurrence = -1;      // only that write of it (0: the first); -1: every one
    bool cacheHidesChange = false;  // reads see the change only once the cache is dropped
    int writes = 0;
    BlockFaultLog log;  // what the disk's devices saw
};

// A disk of count sectors of bytesPerSector bytes, with the driver reporting no
// heads and no sectors per track.
FakeDisk MakeFakeDisk(u32 count, u32 bytesPerSector = 512);

// A disk of cylinders x heads x sectorsPerTrack 512-byte sectors whose driver reports
// that geometry.
FakeDisk MakeFakeDisk(u32 cylinders, u32 heads, u32 sectorsPerTrack);

// Each service is a member function here, so that a test's subclass can change any
// one of them; files, the local clock, firmware and windows go to the Linux host.
class FakePlatform : public Disks,
                     public Files,
                     public Console,
                     public Clock,
                     public Power,
                     public Interrupts,
                     public Firmware,
                     public TerminalUi {
  public:
    FakePlatform();            // installs itself as the host
    ~FakePlatform() override;  // puts the Linux host back
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    const HostServices& Services() const { return services_; }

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
    // Host folder trees are the Linux host's; with this set, the file made after that
    // many files of a tree cannot be made (0: the first).
    int failTreeFileAt = -1;

    // DSKn: as FakeDisk n says; a subclass may wrap or replace the device.
    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override;
    StoreResult DismountStore(int number) override;
    StoreResult MountStore(int number) override;
    bool StoreOnline(int number) override;
    void FlushRegistry(int /*number*/) override { events.push_back("flush-registry"); }
    // A disk in disksInUse is held by another job; claims records what the run holds.
    ClaimResult ClaimDisk(int number, DiskClaim claim) override {
        if (disksInUse.count(number) != 0)
            return ClaimResult::InUse;
        claims[number] = claim;
        return ClaimResult::Done;
    }
    void ReleaseDisk(int number) override { claims.erase(number); }
    std::set<int> disksInUse;
    std::map<int, DiskClaim> claims;

    void Write(const wchar_t* text) override { console += text; }
    bool ReadLine(wchar_t* buffer, int count) override;
    int ReadChar() override;
    void Debug(const wchar_t* text) override { debug += text; }
    void Error(const wchar_t* text) override { errors += text; }
    void CallerLine(CallerDescriptor caller, const char* line) override {
        callerLines[caller.fd].push_back(line);
    }
    // Every descriptor is a caller's channel unless a test names its refusal.
    CallerRefusal CheckCallerDescriptor(CallerDescriptor caller, const wchar_t* const*,
                                        int) override {
        auto it = callerRefusals.find(caller.fd);
        return it == callerRefusals.end() ? CallerRefusal::None : it->second;
    }
    std::map<int, CallerRefusal> callerRefusals;

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        return Linux().files.OpenFile(path, mode);
    }
    FileAttributes Attributes(const wchar_t* path) override {
        return Linux().files.Attributes(path);
    }
    bool NameExists(const wchar_t* path) override { return Linux().files.NameExists(path); }
    bool SetAttributes(const wchar_t* path, u8 bits) override {
        return Linux().files.SetAttributes(path, bits);
    }
    bool Remove(const wchar_t* path) override { return Linux().files.Remove(path); }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        return Linux().files.ReplaceFile(from, to);
    }
    OutputRefusal CheckOutputFile(const wchar_t* path) override {
        return Linux().files.CheckOutputFile(path);
    }
    ImageSourceRefusal CheckImageSource(const wchar_t* path, int targetDisk) override {
        return Linux().files.CheckImageSource(path, targetDisk);
    }
    bool AppendDurably(const wchar_t* path, const std::string& bytes) override {
        return Linux().files.AppendDurably(path, bytes);
    }
    RemoteFailure RemoteFailureOf(const wchar_t* path) override {
        return Linux().files.RemoteFailureOf(path);
    }
    std::unique_ptr<File> KeepStream(File& stream, StreamKeepFailure* failure) override {
        return Linux().files.KeepStream(stream, failure);
    }
    std::unique_ptr<FolderTree> NewFolderTree(const wchar_t* path, FolderRefusal* refusal) override;

    u32 Tick() override { return now; }
    SystemTime Now() override { return Linux().clock.Now(); }
    u64 UnixSeconds() override { return Linux().clock.UnixSeconds(); }
    void Sleep(u32 milliseconds) override { slept += milliseconds; }

    void PreventSuspend() override { events.push_back("prevent-suspend"); }
    void AllowSuspend() override { events.push_back("allow-suspend"); }
    void Reset() override { events.push_back("reset"); }
    void Defer(bool defer) override { deferring = defer; }
    int Signal() override { return interruptSignal; }
    bool deferring = false;
    int interruptSignal = 0;  // tests set it to simulate an interrupt

    bool ReadBiosArea(u8* view, u32 size, u32* error) override {
        return Linux().firmware.ReadBiosArea(view, size, error);
    }
    bool ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) override {
        return Linux().firmware.ReadDmiTables(entryPoint, table);
    }

    bool OpenTerminal() override { return Linux().ui.OpenTerminal(); }
    bool StartThread(void (*routine)(void*), void* argument) override {
        return Linux().ui.StartThread(routine, argument);
    }
    bool IsOwnWindow(WindowHandle window) override { return Linux().ui.IsOwnWindow(window); }
    void Send(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override {
        Linux().ui.Send(window, message, wParam, lParam);
    }
    void Post(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override {
        Linux().ui.Post(window, message, wParam, lParam);
    }
    BoxAnswer ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                      BoxButtons buttons) override {
        return Linux().ui.ShowBox(owner, text, title, buttons);
    }

  protected:
    // A platform that reaches no service of the host at all: a subclass answers
    // every request the Linux host would (files, the local clock, firmware,
    // windows), and one that reaches the host anyway ends the process.
    struct WithoutHost {};
    explicit FakePlatform(WithoutHost);

  private:
    LinuxPlatform& Linux();

    std::unique_ptr<LinuxPlatform> linux_;
    HostServices services_{*this, *this, *this, *this, *this, *this, *this, *this};
    std::map<int, bool> offline_;  // stores taken off line
};

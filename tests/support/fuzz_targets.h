// The bodies of the fuzz harnesses, shared by the libFuzzer entry points in fuzz/
// and by the test that replays the corpus and the saved crashers. Each body takes
// one input, runs the code under test over in-memory disks and returns the number
// of broken expectations, each described on standard error; memory errors, leaks
// and undefined behaviour are left to the sanitizers. Also the sparse in-memory
// disks the bodies use, for the seed generator.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "digest/minisign.h"
#include "net/http_file.h"
#include "platform/memory_files.h"
#include "support/fake_platform.h"
#include "support/fake_range_transport.h"
#include "support/fat_disk.h"

// ---- Harness bodies -----------------------------------------------------------

// The input describes a disk (DiskFromInput below) of MOUNT_DISK_SECTORS. Mounts
// the volume, walks the whole tree reading every file's chain, runs the
// target-BIOS lookup and the allocator.
int FuzzMountWalk(const u8* data, size_t size);
// Same input: captures the disk into a KRV image and restores a captured image
// onto a second disk, checking that the source disk is left as it was.
int FuzzKrvCapture(const u8* data, size_t size);
// The input is an image file: probes its header and restores it, as given and
// sealed, onto a target of one of three sizes that its bytes pick.
int FuzzProbeRestore(const u8* data, size_t size);
// The input is an image (whole sectors of it; with a header, its sum sealed and, as
// its bytes pick, its sector count made to fit): restored from standard input, a
// stream in memory, onto a target its bytes pick, and, when the stream holds what
// the header declares, from a file too: the same disk or the stream's own refusals.
int FuzzKrvStreamRestore(const u8* data, size_t size);
// The input is the text of IMAGE.INI: the text routines, the KRVBIOS lookup over a
// small volume holding it, and the ModDate stamp written and put back.
int FuzzIniReaders(const u8* data, size_t size);
// The input is a command line (support/fuzz_front.cpp tells how its bytes become
// characters): ParseCommandLine against the rules as written.
int FuzzCommandLine(const u8* data, size_t size);
// The input is the start of the 64 KB BIOS area, or (after "DMI:") the exported
// tables: an entry point of the length its next byte gives, then the structure
// table. The BIOS version lookup, as it stands and with the entry points'
// checksums made to hold, against the lookup as written.
int FuzzSmbios(const u8* data, size_t size);
// The input is an image file for the flat write onto a disk of two tracks: the
// result and the disk's sectors against the rules as written.
int FuzzFlatWrite(const u8* data, size_t size);
// The input is an image file: the inspection's record, its text and JSON reports
// (the JSON must parse and agree with the record), and the extraction into a
// folder, every name of which must stay inside it (support/fuzz_review.cpp).
int FuzzImageInspect(const u8* data, size_t size);
// The input describes a served file, the reader's window and attempts, the reads
// and, request by request, the server's answers: an HttpFile over a server in memory
// against the rules of a range reader as written (support/fuzz_http.cpp).
int FuzzHttpReader(const u8* data, size_t size);
// The input is a stored zstd stream, or content written as frames and then damaged
// (support/fuzz_zstd.cpp): the decompressing reader against the rules of a stream
// reader as written.
int FuzzZstdReader(const u8* data, size_t size);
// The input's first byte picks a reader of minisign's texts (public keys, a signature,
// a secret key) or a trusted comment to sign, the rest is the text
// (support/fuzz_minisign.cpp): each against the rules of its format as written, and
// VerifyMinisign on what is read.
int FuzzMinisign(const u8* data, size_t size);
// The harness's own secret key, and its signature of the message it verifies.
MinisignSecretKey FuzzMinisignKey();
std::string FuzzMinisignSignatureText();
// The seeds of the minisign harness, by name.
std::vector<std::pair<std::string, std::string>> FuzzMinisignSeeds();

// The exclusive or of all bytes of the input: a cheap choice, by the input, among
// ways of running it, that a change of any one byte changes.
u8 XorOfBytes(const u8* data, size_t size);

// The line sha256sum writes for bytes in a file called name, by libcrypto's digest.
std::string Sha256SumLine(const std::vector<u8>& bytes, const char* name);

// What each libFuzzer entry does before its first input: passes over the
// expectations that a finding already reported breaks (each has its fixture in
// fuzz/crashes/), so that fuzzing goes on past it, unless VODRA_FUZZ_ALL_FINDINGS is
// set (to minimize such a finding); the replay test never calls it, so a fixture
// fails until the code is fixed. It also has the allocator keep what an input frees
// for the next one. The jobs take buffers of a megabyte and more, which glibc would
// otherwise map afresh for every input and fault in page by page: a fifth of an image
// harness's time went to the kernel for that.
void FuzzSetUpHarness();

struct FuzzTarget {
    const char* name;  // the harness, as named in fuzz/ and fuzz/corpus/
    int (*run)(const u8* data, size_t size);
};
inline constexpr FuzzTarget FUZZ_TARGETS[] = {
    {"mount_walk", FuzzMountWalk},       {"krv_capture", FuzzKrvCapture},
    {"probe_restore", FuzzProbeRestore}, {"ini_readers", FuzzIniReaders},
    {"command_line", FuzzCommandLine},   {"smbios", FuzzSmbios},
    {"flat_write", FuzzFlatWrite},       {"image_review", FuzzImageInspect},
    {"http_reader", FuzzHttpReader},     {"krv_stream_restore", FuzzKrvStreamRestore},
    {"zstd_reader", FuzzZstdReader},     {"minisign", FuzzMinisign},
};

// Sectors of the disk that FuzzMountWalk and FuzzKrvCapture build from an input.
// Both hold a FAT16 volume of the fewest clusters at 64 sectors per cluster.
inline constexpr u32 MOUNT_DISK_SECTORS = 0x44000;
inline constexpr u32 CAPTURE_DISK_SECTORS = 0x44000;

// ---- Sparse disks -------------------------------------------------------------

// A disk of 512-byte sectors held as the bytes it was given from sector 0 and the
// sectors written since; everything else reads as zeros. Written sectors are kept
// in chunks of SPARSE_CHUNK_SECTORS, each holding the sectors it covers as they
// read when it was made, so that a run of writes costs few allocations.
inline constexpr u64 SPARSE_CHUNK_SECTORS = 64;
struct SparseDisk {
    FakeGeometry info;
    std::vector<u8> base;
    std::map<u64, std::vector<u8>> chunks;  // by the first sector of each
    u64 writtenEnd = 0;                     // one past the last sector written or laid in
    int writes = 0;
};

SparseDisk MakeSparseDisk(const u8* prefix, size_t size, u32 totalSectors, u32 heads,
                          u32 sectorsPerTrack);
// Transfers as a driver does them: false for a range past the end of the disk or a
// buffer smaller than the sectors.
bool SparseRead(SparseDisk& disk, u64 first, u64 count, void* buffer, u64 bufferBytes);
bool SparseWrite(SparseDisk& disk, u64 first, u64 count, const void* buffer, u64 bufferBytes);
// The first sectors of the disk as they read now.
std::vector<u8> SparseBytes(const SparseDisk& disk, u64 sectors);
// Sectors below which everything given or written lies.
u64 SparseExtent(const SparseDisk& disk);
// The disk's bytes as they read now, for FatDiskReader; kept by pointer.
DiskBytes BytesOfSparseDisk(const SparseDisk* disk);

// A disk of totalSectors (16 heads, 63 sectors per track) from a fuzz input: sector
// 0 (the MBR), then the partition from its first sector (the boot sector) on, at
// the start that partition entry 1 of that sector 0 gives; the sectors between
// and behind read as zeros. A start of 0 or 1, one past the disk, or an input of
// one sector or less, gives the disk from sector 0 as the input holds it.
SparseDisk DiskFromInput(const u8* data, size_t size, u32 totalSectors);
// The input DiskFromInput reads as this disk, without its trailing zero sectors.
std::vector<u8> InputFromDisk(const std::vector<u8>& disk);
// True when MountVolume takes the volume of the disk (of totalSectors) that the
// input describes.
bool FuzzInputMounts(const u8* data, size_t size, u32 totalSectors);

// A FakePlatform that reaches nothing of the host: its disks added with AddDisk
// move their sectors to and from sparse disks, so that a target of a million
// sectors costs only what is written to it; its files are held in memory; its
// firmware has the BIOS area a harness gives it (none by default); it has no
// terminal for windows. The fake answers every other request (geometry, flushes,
// stores, the console).
class FuzzPlatform : public FakePlatform {
  public:
    FuzzPlatform() : FakePlatform(WithoutHost{}) {}

    SparseDisk& AddDisk(int number, SparseDisk disk);

    // A fixed clock, so that the capture's stamp is known: 12/31/2031 23:59.
    SystemTime Now() override {
        return SystemTime{
            .wYear = 2031, .wMonth = 12, .wDay = 31, .wHour = 23, .wMinute = 59, .wSecond = 0};
    }

    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override;

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        return files.OpenFile(path, mode);
    }
    FileAttributes Attributes(const wchar_t* path) override { return files.Attributes(path); }
    bool NameExists(const wchar_t* path) override { return files.NameExists(path); }
    bool SetAttributes(const wchar_t* path, u8 bits) override {
        return files.SetAttributes(path, bits);
    }
    bool Remove(const wchar_t* path) override { return files.Remove(path); }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        return files.ReplaceFile(from, to);
    }
    OutputRefusal CheckOutputFile(const wchar_t* path) override {
        return files.CheckOutputFile(path);
    }
    ImageSourceRefusal CheckImageSource(const wchar_t* path, int targetDisk) override {
        return files.CheckImageSource(path, targetDisk);
    }
    std::unique_ptr<FolderTree> NewFolderTree(const wchar_t* path,
                                              FolderRefusal* refusal) override {
        return files.NewFolderTree(path, refusal);
    }
    std::unique_ptr<File> KeepStream(File& stream, StreamKeepFailure* failure) override {
        return files.KeepStream(stream, failure);
    }

    // The BIOS area's bytes when biosArea holds exactly size of them; else the read
    // fails as a missing area does (ENOENT).
    bool ReadBiosArea(u8* view, u32 size, u32* error) override;
    // The exported SMBIOS tables a harness gives (none by default, as a host whose
    // files are missing or empty: the lookup goes to the BIOS area).
    bool ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) override {
        if (dmiEntryPoint.empty() || dmiTable.empty())
            return false;
        *entryPoint = dmiEntryPoint;
        *table = dmiTable;
        return true;
    }
    RemoteFailure RemoteFailureOf(const wchar_t* path) override {
        return files.RemoteFailureOf(path);
    }

    bool OpenTerminal() override { return false; }
    bool StartThread(void (*)(void*), void*) override { return false; }
    bool IsOwnWindow(WindowHandle) override { return false; }
    void Send(WindowHandle, u32, std::uintptr_t, std::intptr_t) override {}
    void Post(WindowHandle, u32, std::uintptr_t, std::intptr_t) override {}
    BoxAnswer ShowBox(WindowHandle, const wchar_t*, const wchar_t*, BoxButtons) override {
        return BoxAnswer::Cancel;
    }

    std::map<int, SparseDisk> sparse;
    MemoryFiles files;
    std::vector<u8> biosArea;
    std::vector<u8> dmiEntryPoint, dmiTable;
};

// A FuzzPlatform whose URLs FUZZ_WEB_PREFIX<name> stand for its in-memory files,
// each served by a well-behaved server in memory (a name it does not hold answers
// 404) and read through the reader of images by URL in windows of windowBytes, as
// the host reads them; the other paths are FuzzPlatform's.
inline constexpr wchar_t FUZZ_WEB_PREFIX[] = L"http://images.example/";
class WebFuzzPlatform : public FuzzPlatform {
  public:
    explicit WebFuzzPlatform(u32 windowBytes) : windowBytes_(windowBytes) {}

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    FileAttributes Attributes(const wchar_t* path) override;
    RemoteFailure RemoteFailureOf(const wchar_t* path) override;

  private:
    std::unique_ptr<RangeTransport> TransportFor(const std::wstring& name);
    HttpFileSettings Settings() const;

    u32 windowBytes_;
    std::map<std::wstring, RemoteFailure> failures_;
    std::map<std::wstring, std::unique_ptr<FakeRangeServer>> servers_;
};

// The two jobs that write a whole disk from an image, the KRV restore and the flat
// write, run on a fake host whose disk records every operation in order, with the
// images and stale disks the order and -delta tests start from.
#pragma once

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "base/types.h"
#include "platform/block_device.h"
#include "support/fake_platform.h"
#include "support/process.h"

constexpr u32 SECTOR_BYTES = 512;
// What a stale disk holds in every byte: no volume.
constexpr u8 STALE_BYTE = 0xF6;
constexpr wchar_t INTERRUPTED_TEXT[] = L"***ERROR*** The operation was interrupted!\n";
constexpr wchar_t NO_VOLUME_TEXT[] =
    L"***ERROR*** DSK1: holds no usable volume now; run the restore again!\n";

enum class Job { KrvRestore, FlatWrite };
const char* JobName(Job job);
void PrintTo(Job job, std::ostream* os);

// The KRV images go onto KRV_CYLINDERS x KRV_HEADS x KRV_TRACK sectors (4-sector
// clusters, reserved 4, FATs of 38 sectors from 36, root at 112, data at 144).
constexpr u32 KRV_CYLINDERS = 150;
constexpr u32 KRV_HEADS = 4;
constexpr u32 KRV_TRACK = 32;
// The flat images: a header and FLAT_SECTORS sectors, onto a disk of FLAT_DISK.
constexpr u32 FLAT_SECTORS = 1000;
constexpr u32 FLAT_DISK = 1008;

// A tree with a nested folder and a file of several copy chunks, its contents made
// from seed.
std::vector<u8> KrvImageBytes(u32 seed);
// A flat image of sectors sectors whose first is a signed MBR; changed gives a few
// sectors new bytes.
std::vector<u8> FlatImageBytes(u8 seed, bool changed = false, u32 sectors = FLAT_SECTORS);
// The disk job's images go onto (a KRV disk of cylinders cylinders), STALE_BYTE in
// every byte.
FakeDisk StaleDisk(Job job, u32 cylinders = KRV_CYLINDERS);

// One operation a disk saw, in order.
struct DiskOp {
    explicit DiskOp(char k, u64 f = 0, u32 c = 0) : kind(k), first(f), count(c) {}
    char kind;  // 'W'rite, 'R'ead, 'F'lush, 'D'rop the cache
    u64 first = 0;
    u32 count = 0;
    u16 signature = 0;        // a write of sector 0: the signature it carries
    std::vector<u8> sector0;  // ... and its bytes
};

// How RecordingHost::Run runs its job.
struct RunFlags {
    bool verify = false;
    bool delta = false;
    WindowHandle window = 0;  // the reporter's: 0 the console, else a caller's descriptor
};

// The fake host, whose disks record every operation, may raise an interrupt at a
// chosen write or read, and whose image file lies in a temporary folder.
class RecordingHost : public FakePlatform {
  public:
    std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) override;

    // Writes image to the image file and runs job on DSK1: with it.
    int Run(Job job, const std::vector<u8>& image, RunFlags flags = {});
    // The command line of the job, with -y and -norestart.
    std::wstring CommandLine(Job job, bool verify) const;

    // The writes among the operations, in order, and the sectors they wrote.
    std::vector<DiskOp> Writes() const;
    u64 SectorsWritten() const;
    // The operations' kinds, one letter each, in order.
    std::string Kinds() const;

    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    std::string file = dir.File("image.img");
    std::wstring name = FromUtf8(file);
    std::vector<DiskOp> ops;
    int interruptAtWrite = -1;  // raise signalToRaise when this write (0: the first) is done
    int interruptAtRead = -1;   // ... or when this read after the first cache drop is done
    int signalToRaise = SIGINT;

  private:
    class Recorder;
    int writes_ = 0;
    bool dropped_ = false;
    int readsAfterDrop_ = 0;
};

// The disk a run of image without options leaves on before.
std::vector<u8> PlainResult(Job job, const FakeDisk& before, const std::vector<u8>& image);

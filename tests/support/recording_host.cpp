/*
 * Runs a restore or flat-write job on a fake platform and logs the disk calls it makes. OpenDisk
 * wraps the fake device in a Recorder, which forwards the calls and appends to the host's ops;
 * Writes, SectorsWritten and Kinds then read that log. The recorder can also set a signal at a
 * chosen read or write. The builders at the top supply the images and the old disk contents.
 */
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "base/byte_order.h"
#include "format/image_header.h"
#include "format/mbr.h"
#include "restore/restore.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"

const char* JobName(Job job) {
    return job == Job::KrvRestore ? "KrvRestore" : "FlatWrite";
}

// GoogleTest finds this overload by argument lookup and shows the name in its messages.
void PrintTo(Job job, std::ostream* os) {
    *os << JobName(job);
}

// Each file has its own pattern seed: with seed 10 they use 10 to 13.
std::vector<u8> KrvImageBytes(u32 seed) {
    KrvNode root;
    root.isDirectory = true;
    root.children = {
        KrvFile("ONE.BIN", PatternBytes(100, seed)),
        KrvFolder("DIR", {KrvFolder("SUB", {KrvFile("X.TXT", PatternBytes(50, seed + 1))})}),
        KrvFile("TWO.BIN", PatternBytes(3000, seed + 2)),
        KrvFile("BIG.BIN", PatternBytes(60000, seed + 3)),
    };
    KrvImage image = BuildKrvImage(root, {});
    EXPECT_TRUE(image.ok);
    return image.bytes;
}

std::vector<u8> FlatImageBytes(u8 seed, bool changed, u32 sectors) {
    std::vector<u8> bytes = MakeHeader(IMAGE_FLAT, sectors, "");
    std::vector<u8> body = PatternSectors(sectors, seed);
    StoreLe16(body.data() + MBR_SIGNATURE, MBR_SIGNATURE_VALUE);
    if (changed) {
        // sectors must be at least 502. With fewer, sector 500 is past the end, or at 501 it is
        // also the last one and the two XORs cancel out. With sector 0 below, five sectors differ
        // from the unchanged image.
        for (u32 s : {1u, 2u, 500u, sectors - 1})
            body[static_cast<size_t>(s) * SECTOR_BYTES + 7] ^= 0x5A;
        body[100] ^= 0x01;  // in sector 0, away from the signature
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

FakeDisk StaleDisk(Job job, u32 cylinders) {
    const bool krv = job == Job::KrvRestore;
    // The size is the product of the geometry set below, so the two agree; a flat disk ignores
    // cylinders.
    FakeDisk disk = MakeFakeDisk(krv ? cylinders * KRV_HEADS * KRV_TRACK : FLAT_DISK);
    disk.info.heads = krv ? KRV_HEADS : 1;
    disk.info.sectorsPerTrack = krv ? KRV_TRACK : 1;
    // One known byte everywhere makes sectors the job left alone easy to tell.
    std::fill(disk.data.begin(), disk.data.end(), STALE_BYTE);
    return disk;
}

// The host pointer is not owned, so the host must outlive the devices it opened.
class RecordingHost::Recorder : public BlockDevice {
  public:
    Recorder(std::unique_ptr<BlockDevice> inner, RecordingHost* host)
        : inner_(std::move(inner)), host_(host) {}
    u32 Geometry(BlockGeometry* geometry) override { return inner_->Geometry(geometry); }
    u32 Read(u64 first, u32 count, void* buffer) override {
        const u32 error = inner_->Read(first, count, buffer);
        host_->ops.emplace_back('R', first, count);
        // Only reads after a DropCache are counted, from 0: interruptAtRead 0 means the first of
        // them.
        if (host_->dropped_ && host_->readsAfterDrop_++ == host_->interruptAtRead)
            host_->interruptSignal = host_->signalToRaise;
        return error;
    }
    u32 Write(u64 first, u32 count, const void* buffer) override {
        const u32 error = inner_->Write(first, count, buffer);
        DiskOp op('W', first, count);
        // Only a write that starts at sector 0 keeps a copy of its first sector; the buffer
        // belongs to the caller.
        if (first == 0) {
            const u8* bytes = static_cast<const u8*>(buffer);
            op.signature = LoadLe16(bytes + MBR_SIGNATURE);
            op.sector0.assign(bytes, bytes + SECTOR_BYTES);
        }
        host_->ops.push_back(op);
        // The signal is set after the inner write has returned; interruptAtWrite 2 means the third
        // write.
        if (host_->writes_++ == host_->interruptAtWrite)
            host_->interruptSignal = host_->signalToRaise;
        return error;
    }
    u32 Flush() override {
        host_->ops.emplace_back('F');
        return inner_->Flush();
    }
    u32 DropCache() override {
        host_->ops.emplace_back('D');
        host_->dropped_ = true;
        return inner_->DropCache();
    }
    u32 Close() override { return inner_->Close(); }

  private:
    std::unique_ptr<BlockDevice> inner_;
    RecordingHost* host_;
};

// Log and counters live in the host, so they run on when a disk is opened again. A failed open
// passes through as null.
std::unique_ptr<BlockDevice> RecordingHost::OpenDisk(int number, u32* error) {
    std::unique_ptr<BlockDevice> device = FakePlatform::OpenDisk(number, error);
    return device == nullptr ? nullptr : std::make_unique<Recorder>(std::move(device), this);
}

// Nothing here clears ops, so a second run on the same host adds to the log.
int RecordingHost::Run(Job job, const std::vector<u8>& image, RunFlags flags) {
    WriteBytes(file, image);
    JobOptions options = JobOn(name.c_str());
    options.verify = flags.verify;
    options.delta = flags.delta;
    return job == Job::KrvRestore ? RestoreKrvImage(*MakeReporter(flags.window), options)
                                  : WriteFlatImage(*MakeReporter(flags.window), options);
}

// Names the same job as Run does, in switches; a KrvRestore needs none of its own.
std::wstring RecordingHost::CommandLine(Job job, bool verify) const {
    return std::wstring(L"-y -norestart ") + (job == Job::FlatWrite ? L"-writeflat " : L"") +
           (verify ? L"-verify " : L"") + name;
}

std::vector<DiskOp> RecordingHost::Writes() const {
    std::vector<DiskOp> writes;
    std::copy_if(ops.begin(), ops.end(), std::back_inserter(writes),
                 [](const DiskOp& op) { return op.kind == 'W'; });
    return writes;
}

u64 RecordingHost::SectorsWritten() const {
    u64 sectors = 0;
    // A sector written twice counts twice.
    for (const DiskOp& op : ops) sectors += op.kind == 'W' ? op.count : 0;
    return sectors;
}

std::string RecordingHost::Kinds() const {
    std::string kinds;
    // One letter per call in order: a read, two writes and a flush give "RWWF".
    for (const DiskOp& op : ops) kinds += op.kind;
    return kinds;
}

// Works on a copy of before in a fresh host, with no interrupt asked for here, to give the disk
// other runs can be compared with.
std::vector<u8> PlainResult(Job job, const FakeDisk& before, const std::vector<u8>& image) {
    RecordingHost host;
    host.disks[1] = before;
    EXPECT_EQ(host.Run(job, image), 0) << ToUtf8(host.console);
    return host.disks[1].data;
}

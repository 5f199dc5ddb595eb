// The host's buffered files and the gathering of consecutive device writes: what a
// job reads back is always what it wrote, whatever the buffers hold; a flush fails
// whenever one beside the writer failed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "app/reporters.h"
#include "base/text_format.h"
#include "disk/disk_device.h"
#include "host/linux_platform.h"
#include "platform/fd_io.h"
#include "platform/host_file.h"
#include "support/process.h"

namespace {

TEST(HostFileTest, ScatteredWritesAndReadsMatchAPlainModel) {
    TempDir dir;
    std::string path = dir.File("f");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::unique_ptr<File> file = MakeHostFile(fd, true);
    std::vector<u8> model;
    std::mt19937 random(7);
    for (int step = 0; step < 400; ++step) {
        u64 at = random() % (3 << 20);
        size_t length = random() % 2 == 0 ? 512 * (1 + random() % 64) : 1 + random() % (1 << 21);
        ASSERT_TRUE(file->Seek(static_cast<i64>(at), SEEK_SET));
        if (random() % 3 != 0) {
            std::vector<u8> data(length);
            for (u8& b : data) b = static_cast<u8>(random());
            ASSERT_EQ(file->Write(data.data(), 1, length), length);
            if (model.size() < at + length)
                model.resize(at + length, 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(at));
        } else {
            std::vector<u8> got(length, 0xEE);
            size_t expected = at >= model.size() ? 0 : std::min(length, model.size() - at);
            ASSERT_EQ(file->Read(got.data(), 1, length), expected) << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(expected),
                                   model.begin() + static_cast<long>(at)));
            ASSERT_EQ(file->Tell(), static_cast<i64>(at + expected));
        }
    }
    ASSERT_TRUE(file->Seek(0, SEEK_END));
    EXPECT_EQ(file->Tell(), static_cast<i64>(model.size()));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(ReadBytes(path), model);
}

// Runs of small reads from scattered starts, each run long enough to cross several
// fills of the read buffer as they grow, and long reads in between.
TEST(HostFileTest, RunsOfSmallReadsFromScatteredStartsMatchTheFile) {
    TempDir dir;
    std::vector<u8> content(5 << 20);
    std::mt19937 random(11);
    for (u8& b : content) b = static_cast<u8>(random());
    WriteBytes(dir.File("f"), content);
    std::unique_ptr<File> file = MakeHostFile(open(dir.File("f").c_str(), O_RDONLY), false);
    const size_t records[] = {1, 32, 511, 2048, 4096, 65537, 300000};
    for (int run = 0; run < 40; ++run) {
        u64 at = random() % content.size();
        ASSERT_TRUE(file->Seek(static_cast<i64>(at), SEEK_SET));
        const size_t record = records[run % std::size(records)];
        const size_t total = run % 5 == 4 ? (3u << 20) : 40 * record + (1u << 20);
        for (size_t done = 0; done < total;) {
            const size_t length = run % 5 == 4 ? total : record;
            std::vector<u8> got(length, 0xEE);
            const size_t expected =
                at >= content.size() ? 0 : std::min(length, content.size() - at);
            ASSERT_EQ(file->Read(got.data(), 1, length), expected) << run << " " << done;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(expected),
                                   content.begin() + static_cast<long>(at)))
                << run << " " << done;
            at += expected;
            done += length;
            if (expected < length)
                break;
        }
        ASSERT_EQ(file->Tell(), static_cast<i64>(std::min<u64>(at, content.size())));
    }
}

TEST(HostFileTest, ReadCountsWholeRecordsOnly) {
    TempDir dir;
    WriteBytes(dir.File("f"), std::vector<u8>(1300, 1));
    std::unique_ptr<File> file = MakeHostFile(open(dir.File("f").c_str(), O_RDONLY), false);
    u8 buffer[512 * 3];
    EXPECT_EQ(file->Read(buffer, 512, 3), 2u);
    EXPECT_EQ(file->Tell(), 1024);
    EXPECT_EQ(file->Read(buffer, 512, 1), 0u);
}

TEST(HostFileTest, AWriteThatCannotReachTheMediumFailsTheClose) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    std::unique_ptr<File> file = MakeHostFile(open("/dev/full", O_WRONLY), true);
    std::vector<u8> data(4096, 9);
    file->Write(data.data(), 1, data.size());
    EXPECT_FALSE(file->Close());
}

// The pages a failed flush could not write may be gone: what the caller believes the
// file holds is no longer known, and nothing after it may look like success.
TEST(HostFileTest, AFailedFlushFailsEveryLaterWriteAndTheClose) {
    // Writes to /dev/null land; its fsync fails, as there is no medium to flush.
    std::unique_ptr<File> file = MakeHostFile(open("/dev/null", O_WRONLY), true);
    std::vector<u8> data(4096, 9);
    ASSERT_EQ(file->Write(data.data(), 1, data.size()), data.size());
    EXPECT_FALSE(file->Flush());
    EXPECT_EQ(file->Write(data.data(), 1, data.size()), 0u);
    EXPECT_FALSE(file->Flush());
    EXPECT_FALSE(file->Close());
}

// The flushes that run beside a long write: one that failed is told to the owner's
// flush, every time it asks, and one that did not fail leaves nothing to tell.
TEST(WritebackAheadTest, AFlushThatFailedBesideTheWriterIsToldToTheOwner) {
    TempDir dir;
    WriteBytes(dir.File("f"), std::vector<u8>(4096, 3));
    struct Case {
        std::string path;
        bool fails;  // /dev/null takes writes but has no medium to flush
    };
    for (const Case& c : {Case{"/dev/null", true}, Case{dir.File("f"), false}}) {
        const int fd = open(c.path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << c.path;
        WritebackAhead ahead;
        EXPECT_EQ(ahead.Settle(), 0) << c.path;
        // Enough bytes noted for several flushes to be asked for.
        for (int k = 0; k < 200; ++k) ahead.Wrote(fd, static_cast<u64>(k) << 20, 1 << 20);
        const int error = ahead.Settle();
        EXPECT_EQ(error != 0, c.fails) << c.path;
        EXPECT_EQ(ahead.Settle(), error) << c.path;
        ahead.Stop();
        ahead.Wrote(fd, 0, 64 << 20);
        EXPECT_EQ(ahead.Settle(), error) << c.path;
        close(fd);
    }
}

// Runs written behind the writer land in the order they were handed over, the later
// of two over the same bytes last.
TEST(WriteBehindTest, RunsLandInTheOrderTheyWereHandedOver) {
    TempDir dir;
    const int fd = open(dir.File("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<u8> model(3 << 20, 0);
    WriteBehind behind;
    std::mt19937 random(5);
    std::vector<u8> run;
    for (int k = 0; k < 60; ++k) {
        const size_t length = 1 + random() % (1 << 20);
        const u64 at = random() % (model.size() - length);
        run.resize(length);
        for (u8& b : run) b = static_cast<u8>(random());
        std::copy(run.begin(), run.end(), model.begin() + static_cast<long>(at));
        ASSERT_TRUE(behind.Hand(fd, &run, length, at, nullptr)) << k;
    }
    ASSERT_TRUE(behind.Wait());
    behind.Stop();
    close(fd);
    std::vector<u8> file = ReadBytes(dir.File("f"));
    file.resize(model.size(), 0);
    EXPECT_TRUE(file == model);
}

// A run that could not be written fails a later hand-over and every wait after it.
TEST(WriteBehindTest, ARunThatFailedFailsEveryLaterCall) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    WriteBehind behind;
    std::vector<u8> run(4096, 1);
    ASSERT_TRUE(behind.Hand(fd, &run, 4096, 0, nullptr));
    run.assign(4096, 2);
    errno = 0;
    EXPECT_FALSE(behind.Hand(fd, &run, 4096, 4096, nullptr));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(behind.Wait());
    EXPECT_FALSE(behind.Wait());
    close(fd);
}

TEST(DeviceWriteRunsTest, ReadsSeeEveryEarlierWrite) {
    TempDir dir;
    std::string disk = dir.File("disk");
    WriteBytes(disk, std::vector<u8>(8192 * 512, 0));
    setenv("VODRA_DSK7", (disk + ",heads=1,sectors=1").c_str(), 1);
    LinuxPlatform host;
    SetHost(&host.Services());
    {
        ConsoleReporter console;
        DiskDevice device(console);
        ASSERT_TRUE(device.Open(7));
        std::vector<u8> chunk(32 * 512);
        for (u32 k = 0; k < 200; ++k) {
            std::fill(chunk.begin(), chunk.end(), static_cast<u8>(k + 1));
            ASSERT_TRUE(
                device.WriteSectors(k * 32, 32, chunk.data(), static_cast<u32>(chunk.size())));
        }
        std::vector<u8> back(512);
        ASSERT_TRUE(device.ReadSectors(199 * 32 + 5, 1, back.data(), 512));
        EXPECT_EQ(back[0], 200);
        // A write elsewhere and a read of the run before it.
        std::fill(chunk.begin(), chunk.end(), 0xAB);
        ASSERT_TRUE(device.WriteSectors(8000, 1, chunk.data(), 512));
        ASSERT_TRUE(device.ReadSectors(3, 1, back.data(), 512));
        EXPECT_EQ(back[0], 1);
        ASSERT_TRUE(device.Flush());
        EXPECT_EQ(ReadBytes(disk)[8000 * 512], 0xAB);
    }
    std::vector<u8> after = ReadBytes(disk);
    EXPECT_EQ(after[100 * 32 * 512], 101);
    EXPECT_EQ(after[6400 * 512], 0);
    SetHost(nullptr);
    unsetenv("VODRA_DSK7");
}

}  // namespace

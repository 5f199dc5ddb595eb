// Both captures against a hostile host: the process dies after any operation on the
// image files, or any of them fails. Whatever happens the source disk is never
// written, the name holds the older image or the whole new one, and a failure is
// never reported as success; a stale unfinished image is replaced by the next run.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "capture/captures.h"
#include "capture/image_ini.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

constexpr u32 HEADS = 4;
constexpr u32 TRACK = 32;
constexpr u32 CYLINDER = HEADS * TRACK;
const std::string OLD_IMAGE = "the image of an earlier capture";
const std::string INI = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8,B52N7\r\n";

enum class Kind { Krv, Flat };

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}
enum class Fault { Crash, Fail };

// The host's files with a counter over every write, flush and close of a created
// file and every replacement and deletion. From operation crashAt on, the process
// is taken to be dead: nothing more reaches the files (the operation and everything
// after it do nothing and fail). Operation failAt alone fails, as an EIO would.
class HostileFiles : public FakePlatform {
  public:
    int crashAt = -1;
    int failAt = -1;
    int ops = 0;

    // True when the next operation may go ahead.
    bool Next() {
        const int n = ops++;
        if (crashAt >= 0 && n >= crashAt)
            return false;
        return n != failAt;
    }

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        std::unique_ptr<File> file = FakePlatform::OpenFile(path, mode);
        if (file == nullptr || mode != FileMode::Create)
            return file;
        return std::make_unique<HostileFile>(std::move(file), this);
    }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        return Next() && FakePlatform::ReplaceFile(from, to);
    }
    bool Remove(const wchar_t* path) override { return Next() && FakePlatform::Remove(path); }
    SystemTime Now() override {
        return SystemTime{
            .wYear = 2031, .wMonth = 3, .wDay = 4, .wHour = 5, .wMinute = 6, .wSecond = 7};
    }

  private:
    class HostileFile : public File {
      public:
        HostileFile(std::unique_ptr<File> inner, HostileFiles* host)
            : inner_(std::move(inner)), host_(host) {}
        size_t Read(void* buffer, size_t size, size_t count) override {
            return inner_->Read(buffer, size, count);
        }
        size_t Write(const void* buffer, size_t size, size_t count) override {
            return host_->Next() ? inner_->Write(buffer, size, count) : 0;
        }
        bool Seek(i64 offset, int whence) override { return inner_->Seek(offset, whence); }
        i64 Tell() override { return inner_->Tell(); }
        bool Flush() override { return host_->Next() && inner_->Flush(); }
        bool Close() override {
            // A second close of a closed file is no operation of the medium.
            if (closed_)
                return true;
            closed_ = true;
            return host_->Next() && inner_->Close();
        }

      private:
        std::unique_ptr<File> inner_;
        HostileFiles* host_;
        bool closed_ = false;
    };
};

// A small volume with a profile folder, IMAGE.INI with a stamp and a KRVBIOS list,
// files of several batches and folders.
std::vector<u8> SourceDisk() {
    VolumeShape shape;
    shape.dwDiskSectors = 80 * CYLINDER;  // 5,000 clusters: FAT16
    shape.dwPartitionStart = TRACK;
    shape.bySectorsPerCluster = 2;
    const FsNode root =
        DirNode("", {FileNode("IMAGE.INI", std::vector<u8>(INI.begin(), INI.end())),
                     DirNode("Documents and Settings",
                             {DirNode("Default User", {FileNode("NTUSER.DAT", 30000, 1)}),
                              FileNode("profile.ini", 300, 2)}),
                     FileNode("BIG.BIN", 90000, 3),
                     DirNode("Windows", {FileNode("explorer.exe", 20000, 4),
                                         DirNode("Fonts", {FileNode("A.TTF", 5000, 5)})}),
                     FileNode("LAST.BIN", 700, 6)});
    return BuildFatDisk(shape, root);
}

struct CaptureCase {
    Kind kind;
    Fault fault;
    bool zst = false;  // the image stored as a zstd stream
};

std::string CaseName(const ::testing::TestParamInfo<CaptureCase>& info) {
    return std::string(info.param.kind == Kind::Krv ? "krv" : "flat") +
           (info.param.fault == Fault::Crash ? "_crash" : "_eio") + (info.param.zst ? "_zst" : "");
}

class CaptureFaults : public ::testing::TestWithParam<CaptureCase> {
  protected:
    void SetUp() override {
        source_ = SourceDisk();
        ASSERT_FALSE(source_.empty());
    }

    // Runs the capture on a fresh host; returns its result.
    int Run(HostileFiles& host) {
        FakeDisk disk = MakeFakeDisk(static_cast<u32>(source_.size() / 512));
        disk.data = source_;
        disk.info.heads = HEADS;
        disk.info.sectorsPerTrack = TRACK;
        host.disks[1] = std::move(disk);
        const std::wstring file = FromUtf8(image_);
        if (GetParam().kind == Kind::Flat)
            return CaptureFlatImage(*MakeReporter(0), JobOn(file.c_str()));
        const TargetBiosList list = GetTargetBIOSList(*MakeReporter(0), 1);
        return CaptureKrvImage(*MakeReporter(0), JobOn(file.c_str()), list.get());
    }

    // The source as it was, never written.
    void ExpectSourceUntouched(HostileFiles& host) {
        EXPECT_EQ(host.disks[1].writes, 0);
        EXPECT_TRUE(host.disks[1].data == source_) << "the source disk was changed";
    }

    TempDir dir_;
    const std::string image_ = dir_.File(GetParam().zst ? "flash.img.zst" : "flash.img");
    std::vector<u8> source_;
};

TEST_P(CaptureFaults, EveryOperationOnTheImageFiles) {
    const CaptureCase& c = GetParam();
    const bool flat = c.kind == Kind::Flat;
    const int success = 0;
    std::vector<u8> whole;
    int operations = 0;
    {
        HostileFiles host;
        ASSERT_EQ(Run(host), success) << ToUtf8(host.console);
        ExpectSourceUntouched(host);
        whole = ReadBytes(image_);
        operations = host.ops;
    }
    ASSERT_GT(operations, 5);
    const std::vector<u8> old(OLD_IMAGE.begin(), OLD_IMAGE.end());

    for (int n = 0; n < operations; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " of " + std::to_string(operations));
        WriteBytes(image_, old);
        std::filesystem::remove(image_ + ".partial");
        HostileFiles host;
        (c.fault == Fault::Crash ? host.crashAt : host.failAt) = n;
        const int result = Run(host);
        ExpectSourceUntouched(host);
        const std::vector<u8> now = ReadBytes(image_);
        if (result == success) {
            // Only what comes after the image is in place may fail unseen: the
            // removal of an unfinished image that is no longer there.
            EXPECT_EQ(now, whole);
            EXPECT_EQ(c.fault, Fault::Fail);
            continue;
        }
        EXPECT_TRUE(now == old || now == whole) << "the name holds neither image";
        EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos);
        if (c.fault == Fault::Fail) {
            EXPECT_NE(host.console.find(L"ERROR"), std::wstring::npos) << ToUtf8(host.console);
            // The failed operation may be the removal of the unfinished image itself.
            if (Exists(image_ + ".partial")) {
                EXPECT_EQ(host.ops - 1, n);
            }
            continue;
        }
        // After a crash: the next run replaces any stale unfinished image.
        HostileFiles again;
        ASSERT_EQ(Run(again), success) << ToUtf8(again.console);
        EXPECT_EQ(ReadBytes(image_), whole);
        EXPECT_FALSE(Exists(image_ + ".partial"));
        ExpectSourceUntouched(again);
    }
    std::cout << "[   NOTE   ] " << (flat ? "flat" : "KRV") << " capture: " << operations
              << " operations on the image files, each tried with a "
              << (c.fault == Fault::Crash ? "crash after it" : "failure") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureFaults,
                         ::testing::Values(CaptureCase{Kind::Krv, Fault::Crash},
                                           CaptureCase{Kind::Krv, Fault::Fail},
                                           CaptureCase{Kind::Flat, Fault::Crash},
                                           CaptureCase{Kind::Flat, Fault::Fail},
                                           CaptureCase{Kind::Krv, Fault::Crash, true},
                                           CaptureCase{Kind::Krv, Fault::Fail, true},
                                           CaptureCase{Kind::Flat, Fault::Crash, true},
                                           CaptureCase{Kind::Flat, Fault::Fail, true}),
                         CaseName);

}  // namespace

// The in-memory files answer every request as the host's files do: the same steps
// on both give the same results and the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text_format.h"
#include "host/linux_platform.h"
#include "platform/fd_io.h"
#include "platform/host_file.h"
#include "platform/memory_files.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

// Runs one seeded sequence of opens, transfers, seeks, renames and deletes over a
// few names of a store, and records every result; the bytes of each name at the end
// come last. One file is open at a time: what one handle sees of another's writes
// before they are flushed is the host's buffers' business.
std::vector<std::string> Script(Files& files, const std::wstring& folder, unsigned seed) {
    std::vector<std::string> log;
    // The standard fixes the numbers this generator yields for a seed, so both stores meet the
    // same steps. Which draws follow depends on whether a file is open, so once one store opens a
    // file and the other does not, the two runs go separate ways.
    std::mt19937 random(seed);
    const std::wstring names[] = {folder + L"a.img", folder + L"a.img.partial", folder + L"b"};
    std::unique_ptr<File> file;
    for (int step = 0; step < 300; ++step) {
        const std::wstring& name = names[random() % 3];
        unsigned what = random() % 12;
        // A step that needs an open file opens one first.
        if (!file && what >= 1 && what <= 6)
            what = 0;
        // Records the step as carried out, after a missing file may have turned it into an open.
        std::string line = std::to_string(step) + ":" + std::to_string(what) + "=";
        if (what == 0) {
            const FileMode mode = static_cast<FileMode>(random() % 3);
            // The old file is closed before the next open, since the assignment below would
            // destroy it only after the new file had been opened, and two handles would then
            // overlap.
            if (file)
                file->Close();
            file = files.OpenFile(name.c_str(), mode);
            line += file ? "open" : "none";
        } else if (what == 1 || what == 2) {
            std::vector<u8> bytes(1 + random() % 1500);
            for (u8& b : bytes) b = static_cast<u8>(random());
            // In 512-byte items the count rounds down: 1300 bytes go out as 2 items with 276 left
            // over, and fewer than 512 bytes make a write of zero items.
            const size_t size = what == 1 ? 1 : 512;
            line += std::to_string(file->Write(bytes.data(), size, bytes.size() / size));
        } else if (what == 3) {
            std::vector<u8> bytes(2000, 0xEE);
            const size_t size = random() % 2 == 0 ? 1 : 512;
            // The count stays within the buffer: 2000 / 512 is 3, so at most 3 items or 1536 bytes
            // are asked for, and in single bytes at most 2000.
            const size_t got = file->Read(bytes.data(), size, 1 + random() % (2000 / size));
            // Only whole items enter the record. What a read may leave in the buffer from an
            // incomplete last item is not compared.
            line += std::to_string(got) + "/" +
                    std::string(bytes.begin(), bytes.begin() + static_cast<long>(got * size));
        } else if (what == 4) {
            const int whence = static_cast<int>(random() % 3);
            // From the start the offset is 0 to 2999; from the current position or the end it is
            // -1500 to 1499, so some seeks aim before the first byte and their answers are
            // compared as well.
            const i64 offset = static_cast<i64>(random() % 3000) - (whence == SEEK_SET ? 0 : 1500);
            line += std::to_string(file->Seek(offset, whence)) + "@" + std::to_string(file->Tell());
        } else if (what == 5) {
            line += std::to_string(file->Flush());
        } else if (what == 6) {
            line += std::to_string(file->Close());
            file.reset();
        } else if (what == 7) {
            // The target is drawn separately from the source, so it can be the same name, a
            // missing one or the name of the file now open.
            line += std::to_string(files.ReplaceFile(name.c_str(), names[random() % 3].c_str()));
        } else if (what == 8) {
            line += std::to_string(files.Attributes(name.c_str()).Exists());
        } else if (what == 9) {
            line += std::to_string(files.Remove(name.c_str()));
        } else {
            // More writes than anything else, so that the files grow.
            std::vector<u8> bytes(1 + random() % 700, static_cast<u8>(step));
            // With no file open the step leaves a dash. A file opened only for reading gets the
            // write too, and both stores must give the same count.
            line += file ? std::to_string(file->Write(bytes.data(), 1, bytes.size())) : "-";
        }
        log.push_back(line);
    }
    // Closing comes before the read-back below, so that bytes still buffered in the handle are in
    // the store by then.
    if (file)
        log.push_back("close=" + std::to_string(file->Close()));
    for (const std::wstring& name : names) {
        file = files.OpenFile(name.c_str(), FileMode::Read);
        std::string bytes;
        if (file) {
            char chunk[4096];
            size_t n = 0;
            while ((n = file->Read(chunk, 1, sizeof chunk)) > 0) bytes.append(chunk, n);
        }
        // The folder is cut off the name because the two runs use different ones. An empty file
        // gives "a.img=" and an absent one "a.img missing", so the two cannot be confused.
        log.push_back(ToUtf8(name.substr(folder.size())) + (file ? "=" + bytes : " missing"));
    }
    return log;
}

class MemoryFilesScript : public ::testing::TestWithParam<unsigned> {};

// The host's run sets the expected answers, so no results are written out by hand. The sizes are
// compared first to keep the index valid in both logs, and the loop stops at the first difference
// because later ones may merely follow from it.
TEST_P(MemoryFilesScript, AnswersAsTheHostFilesDo) {
    TempDir dir;
    LinuxFiles host;
    MemoryFiles memory;
    const std::vector<std::string> expected = Script(host, FromUtf8(dir.path() + "/"), GetParam());
    const std::vector<std::string> got = Script(memory, L"", GetParam());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemoryFilesScript, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// One seeded sequence of reads, seeks and second opens over standard input, with a
// record of every answer: what the bytes read sum to, where the File stands.
std::vector<std::string> StreamScript(const std::function<std::unique_ptr<File>()>& open,
                                      unsigned seed) {
    std::vector<std::string> log;
    std::mt19937 random(seed);
    // Both Files read the same input, each with its own position; the second is opened when a step
    // first picks it.
    std::unique_ptr<File> files[2] = {open(), nullptr};
    std::vector<u8> buffer(80000);
    for (int step = 0; step < 200; ++step) {
        const unsigned which = random() % 2;
        if (!files[which])
            files[which] = open();
        File& file = *files[which];
        const unsigned what = random() % 5;
        std::string line = std::to_string(step) + ":" + std::to_string(what) + "=";
        if (what <= 1) {
            const size_t size = what == 0 ? 1 : 512;
            // Whole 512-byte items must fit the buffer: 80000 / 512 gives at most 156 items, 79872
            // bytes.
            const size_t count = 1 + random() % (buffer.size() / size);
            const size_t got = file.Read(buffer.data(), size, count);
            u64 sum = 0;
            // The multiplier makes the sum depend on the order of the bytes, not just their
            // values; it wraps modulo 2^64 without harm.
            for (size_t i = 0; i < got * size; ++i) sum = sum * 31 + buffer[i];
            line += std::to_string(got) + "/" + std::to_string(sum);
        } else if (what == 2) {
            // Targets run up to 599999 while the test supplies 500000 bytes, so some seeks aim
            // beyond the end of the stream.
            line += file.Seek(random() % 600000, SEEK_SET) ? "set" : "no";
        } else if (what == 3) {
            line += file.Seek(static_cast<i64>(random() % 80000) - 20000, SEEK_CUR) ? "cur" : "no";
        } else {
            // This destroys the File that the reference above is bound to, which is why the
            // position below is asked through the array and not through that reference.
            files[which] = open();
            line += "again";
        }
        line += "@" + std::to_string(files[which]->Tell());
        log.push_back(line);
    }
    // The rest of the stream to its end, where reads come back short.
    for (std::unique_ptr<File>& file : files) {
        // Nothing read here is logged. On the pipe it lets the writer thread hand over its
        // remaining bytes, without which the join in the test could wait forever.
        if (file && file->Seek(0, SEEK_CUR))
            while (file->Read(buffer.data(), 1, buffer.size()) == buffer.size()) {
            }
    }
    return log;
}

class MemoryStreamScript : public ::testing::TestWithParam<unsigned> {};

TEST_P(MemoryStreamScript, StandardInputAnswersAsAPipeDoes) {
    const std::vector<u8> bytes = PatternBytes(500000, GetParam());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writing needs its own thread: a pipe holds far less than 500000 bytes by default, so a
    // write from this thread would block before anyone read. Closing the write end is what gives
    // the reader its end of stream.
    std::thread writer([&] {
        WriteFully(fds[1], bytes.data(), bytes.size());
        close(fds[1]);
    });
    // One stream object is shared by every File opened on the pipe, since bytes taken from a pipe
    // cannot be read from it a second time.
    const std::shared_ptr<InputStream> stream = MakeInputStream(fds[0]);
    const std::vector<std::string> expected =
        StreamScript([&] { return OpenInputStream(stream); }, GetParam());
    // The read end stays open until the writer has finished; closing it earlier would break the
    // pipe under a write still going on.
    writer.join();
    close(fds[0]);
    MemoryFiles memory;
    memory.PutStandardInput(bytes);
    const std::vector<std::string> got =
        StreamScript([&] { return memory.OpenFile(L"-", FileMode::Read); }, GetParam());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemoryStreamScript, ::testing::Values(1u, 2u, 3u, 4u));

// A read that reaches the byte standard input fails at stops there, and the File
// tells the error from the stream's end.
TEST(MemoryFilesTest, StandardInputFailsAtTheByteGiven) {
    MemoryFiles memory;
    memory.PutStandardInput(std::vector<u8>(100000, 7), 70000);
    std::unique_ptr<File> file = memory.OpenFile(L"-", FileMode::Read);
    ASSERT_NE(file, nullptr);
    std::vector<u8> buffer(100000);
    EXPECT_EQ(file->Read(buffer.data(), 1, 60000), 60000u);
    EXPECT_EQ(file->ReadError(), 0);
    // 60000 bytes are already read and the failure sits at 70000, so a request for 40000 yields
    // 10000, and only then is the error set.
    EXPECT_EQ(file->Read(buffer.data(), 1, 40000), 10000u);
    EXPECT_EQ(file->ReadError(), EIO);
}

TEST(MemoryFilesTest, AFullStoreFailsTheWriteAndEveryOneAfter) {
    MemoryFiles files;
    files.Put(L"other", std::vector<u8>(1000, 1));
    files.LimitBytes(3000);
    std::unique_ptr<File> file = files.OpenFile(L"image", FileMode::Create);
    const std::vector<u8> sector(512, 2);
    // The limit counts the other file too: after three sectors the store holds 1000 + 1536 = 2536
    // of 3000 bytes.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(file->Write(sector.data(), 512, 1), 1u);
    EXPECT_FALSE(file->NoSpaceLeft());
    EXPECT_EQ(file->Write(sector.data(), 512, 1), 0u);  // 1000 + 2048 > 3000
    EXPECT_TRUE(file->NoSpaceLeft());
    // One byte would still fit, as 2536 + 1 is below 3000, but the failure sticks to the open
    // file, and its Flush and Close report it as well. The three sectors written before it remain.
    EXPECT_EQ(file->Write(sector.data(), 1, 1), 0u);
    EXPECT_FALSE(file->Flush());
    EXPECT_FALSE(file->Close());
    EXPECT_EQ(files.Find(L"image")->size(), 1536u);
}

TEST(MemoryFilesTest, AnOpenFileKeepsItsBytesWhenItsNameIsReplaced) {
    MemoryFiles files;
    files.Put(L"old", {1, 2, 3});
    files.Put(L"new", {4, 5});
    std::unique_ptr<File> reader = files.OpenFile(L"old", FileMode::Read);
    ASSERT_TRUE(files.ReplaceFile(L"new", L"old"));
    u8 bytes[3] = {};
    // The reader still gets the three old bytes although the name now leads to two new ones; the
    // replaced name itself is gone from the store.
    EXPECT_EQ(reader->Read(bytes, 1, 3), 3u);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(*files.Find(L"old"), std::vector<u8>({4, 5}));
    EXPECT_EQ(files.Find(L"new"), nullptr);
}

TEST(MemoryFilesTest, AReadOnlyFileIsNeitherOpenedForWritingNorTakenAsOutput) {
    MemoryFiles files;
    files.Put(L"kept", {1});
    ASSERT_TRUE(files.SetAttributes(L"kept", FILE_READ_ONLY));
    EXPECT_EQ(files.OpenFile(L"kept", FileMode::Create), nullptr);
    EXPECT_EQ(files.OpenFile(L"kept", FileMode::Update), nullptr);
    EXPECT_NE(files.OpenFile(L"kept", FileMode::Read), nullptr);
    EXPECT_EQ(files.CheckOutputFile(L"kept"), OutputRefusal::NotWritable);
    // The refusal is set for a name under which no file was put, while a name the store knows
    // nothing of is free to use.
    files.RefuseOutput(L"dev", OutputRefusal::DeviceNode);
    EXPECT_EQ(files.CheckOutputFile(L"dev"), OutputRefusal::DeviceNode);
    EXPECT_EQ(files.CheckOutputFile(L"free"), OutputRefusal::None);
}

// The answers of a folder tree through one sequence of requests, good and bad.
std::vector<int> TreeScript(Files& files, const std::wstring& folder) {
    std::vector<int> log;
    const SystemTime time{
        .wYear = 2024, .wMonth = 3, .wDay = 14, .wHour = 9, .wMinute = 26, .wSecond = 0};
    FolderRefusal refusal = FolderRefusal::None;
    std::unique_ptr<FolderTree> tree = files.NewFolderTree((folder + L"out").c_str(), &refusal);
    log.push_back(tree != nullptr);
    if (!tree)
        return log;
    // Folders are addressed by number: 0 is the root of the tree and the first folder made gets 1,
    // which the calls below rely on.
    log.push_back(tree->MakeFolder(0, L"A"));
    // A name already taken, the two dot names, an empty name and one with a separator; the 7 after
    // them is a number no folder was given.
    for (const wchar_t* bad : {L"A", L"..", L".", L"", L"x/y"})
        log.push_back(tree->MakeFolder(0, bad));
    log.push_back(tree->MakeFolder(7, L"B"));
    std::unique_ptr<File> file = tree->MakeFile(1, L"f.txt");
    log.push_back(file != nullptr);
    if (file) {
        log.push_back(static_cast<int>(file->Write("abc", 1, 3)));
        log.push_back(file->Close());
    }
    log.push_back(tree->MakeFile(1, L"f.txt") != nullptr);
    log.push_back(tree->MakeFile(1, L"..") != nullptr);
    log.push_back(tree->SetFileTime(1, L"f.txt", time));
    log.push_back(tree->SetFileTime(1, L"none", time));
    log.push_back(tree->FinishFolder(1, time));
    // Asks for a file in a folder already finished, so the answer to a late request is compared
    // too.
    log.push_back(tree->MakeFile(1, L"late") != nullptr);
    log.push_back(tree->Commit());
    tree.reset();
    // A folder that holds something, and a file, take no new tree.
    log.push_back(files.NewFolderTree((folder + L"out").c_str(), &refusal) != nullptr);
    log.push_back(static_cast<int>(refusal));
    std::unique_ptr<File> plain = files.OpenFile((folder + L"plain").c_str(), FileMode::Create);
    plain->Close();
    log.push_back(files.NewFolderTree((folder + L"plain").c_str(), &refusal) != nullptr);
    log.push_back(static_cast<int>(refusal));
    // A tree dropped without Commit leaves nothing.
    tree = files.NewFolderTree((folder + L"dropped").c_str(), &refusal);
    log.push_back(tree != nullptr && tree->MakeFolder(0, L"C") == 1);
    tree.reset();
    log.push_back(files.Attributes((folder + L"dropped").c_str()).Exists());
    return log;
}

TEST(MemoryFilesTest, AFolderTreeAnswersAsTheHostsDoes) {
    TempDir dir;
    LinuxFiles host;
    MemoryFiles memory;
    // Only equality of the two logs is checked here; the lines below pin down what the tree must
    // really contain, on the host and in memory.
    EXPECT_EQ(TreeScript(memory, L""), TreeScript(host, FromUtf8(dir.path() + "/")));
    EXPECT_EQ(ReadBytes(dir.File("out/A/f.txt")), std::vector<u8>({'a', 'b', 'c'}));
    ASSERT_NE(memory.Find(L"out/A/f.txt"), nullptr);
    EXPECT_EQ(*memory.Find(L"out/A/f.txt"), std::vector<u8>({'a', 'b', 'c'}));
    EXPECT_TRUE(memory.IsFolder(L"out") && memory.IsFolder(L"out/A"));
    EXPECT_FALSE(memory.IsFolder(L"dropped"));
    ASSERT_NE(memory.TimeOf(L"out/A/f.txt"), nullptr);
    EXPECT_EQ(memory.TimeOf(L"out/A/f.txt")->wMinute, 26);
    // Refused requests count as well: folder A, five bad names, folder B under 7, four calls of
    // MakeFile and folder C in the dropped tree make 1 + 5 + 1 + 4 + 1 = 12.
    EXPECT_EQ(memory.TreeRequests().size(), 12u);  // every MakeFolder and MakeFile
}

}  // namespace

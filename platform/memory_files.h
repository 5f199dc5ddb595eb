// Files held in memory, for tests and the fuzz harnesses: a job creates, writes,
// renames, reads and deletes them through Files as it would the host's, without a
// folder, a descriptor or a thread. Names are compared exactly as given ("\Hard
// Disk\" is a name like any other). As on the host, an open file keeps its bytes
// when its name is deleted or replaced. A file opened here must not outlive its store.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

class MemoryFiles : public Files {
  public:
    // Puts a file of these bytes under name, in place of one held there.
    void Put(const std::wstring& name, std::vector<u8> bytes);
    // The bytes held under name now; nullptr when there is no such file.
    const std::vector<u8>* Find(const std::wstring& name) const;
    size_t Count() const { return files_.size(); }
    // Takes the file name out of the store with its bytes (none: empty).
    std::vector<u8> Take(const std::wstring& name);
    // From now on the files the store names may together hold at most capacity
    // bytes: a write that would grow them beyond fails, and its file tells
    // NoSpaceLeft.
    void LimitBytes(u64 capacity) { capacity_ = capacity; }
    // What CheckOutputFile answers for name (None unless set here or read-only).
    void RefuseOutput(const std::wstring& name, OutputRefusal refusal);
    // The bytes the host's standard input keeps of its start.
    static constexpr u64 STANDARD_INPUT_KEPT_BYTES = 64 << 10;
    // "-" opened for reading: a stream of these bytes read once in order, shared by
    // every File opened on it, which keeps its first keptBytes as the host's standard
    // input does. With failAt set, a read reaching that byte fails (EIO) there.
    void PutStandardInput(std::vector<u8> bytes, i64 failAt = -1,
                          u64 keptBytes = STANDARD_INPUT_KEPT_BYTES);
    // The bytes taken from standard input so far.
    u64 StandardInputTaken() const;
    // From now on KeepStream reads its stream to the end and then fails as kind
    // says (None: it keeps it).
    void FailKeeping(StreamKeepKind kind) { keepFailure_ = kind; }

    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    FileAttributes Attributes(const wchar_t* path) override;
    bool SetAttributes(const wchar_t* path, u8 bits) override;
    bool Remove(const wchar_t* path) override;
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override;
    bool AppendDurably(const wchar_t* path, const std::string& bytes) override;
    OutputRefusal CheckOutputFile(const wchar_t* path) override;
    // A tree whose files and folders the store takes in at Commit, named path + "/" +
    // their path inside the tree ("/"-separated); path must name no file and no
    // folder that holds anything.
    std::unique_ptr<FolderTree> NewFolderTree(const wchar_t* path, FolderRefusal* refusal) override;
    // Kept in memory beside the store's files, under no name.
    std::unique_ptr<File> KeepStream(File& stream, StreamKeepFailure* failure) override;

    // Whether name is a folder a committed tree made (its top included).
    bool IsFolder(const std::wstring& name) const { return folders_.count(name) != 0; }
    // Every name a tree of the store was asked to make a folder or file under, in
    // order, accepted or not.
    const std::vector<std::wstring>& TreeRequests() const { return treeRequests_; }
    // The modification time a committed tree gave a file or folder.
    const SystemTime* TimeOf(const std::wstring& name) const;

  private:
    class OpenedFile;
    class InputFile;
    struct Input;
    class Tree;
    struct Held {
        std::shared_ptr<std::vector<u8>> bytes;
        u8 attributes = FILE_ARCHIVE;
    };
    // Whether the named files may grow by more bytes.
    bool MayGrow(u64 more) const;

    std::map<std::wstring, Held> files_;
    std::map<std::wstring, OutputRefusal> refusals_;
    std::set<std::wstring> folders_;
    std::map<std::wstring, SystemTime> times_;
    std::vector<std::wstring> treeRequests_;
    u64 capacity_ = ~0ull;
    std::shared_ptr<Input> input_;
    StreamKeepKind keepFailure_ = StreamKeepKind::None;
};

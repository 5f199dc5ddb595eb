#include "platform/memory_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <utility>

// One open file: its position, and the bytes it shares with the store's name.
class MemoryFiles::OpenedFile : public File {
  public:
    OpenedFile(MemoryFiles* store, std::shared_ptr<std::vector<u8>> bytes, bool writable)
        : store_(store), bytes_(std::move(bytes)), writable_(writable) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (closed_ || size == 0 || count == 0)
            return 0;
        const std::vector<u8>& bytes = *bytes_;
        // Seek may leave the position past the end, where the unsigned subtraction would wrap to a
        // huge count; such a read gets 0 records instead.
        const u64 left = pos_ < bytes.size() ? bytes.size() - pos_ : 0;
        // Whole records only, as fread counts them; the position follows them.
        const size_t records = static_cast<size_t>(std::min<u64>(count, left / size));
        if (records > 0)
            std::memcpy(buffer, bytes.data() + pos_, records * size);
        // With 10 bytes left and records of 4, two records are copied, the position moves by 8 and
        // the last 2 bytes stay unread.
        pos_ += static_cast<u64>(records) * size;
        return records;
    }

    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (closed_ || !writable_ || failed_)
            return 0;
        // Size times count must fit in size_t, or the wrapped length would pass the checks below
        // as a small write.
        if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
            return 0;
        const size_t length = size * count;
        // Answers count so that a caller comparing the result with its request sees success.
        // Leaving here also keeps an empty write past the end from growing the file.
        if (length == 0)
            return count;
        std::vector<u8>& bytes = *bytes_;
        const u64 end = pos_ + length;
        if (end < pos_ || end > bytes.max_size()) {
            failed_ = true;
            return 0;
        }
        if (end > bytes.size()) {
            // Only growth is charged, and a gap counts too: 5 bytes written at position 15 of a
            // 10-byte file ask for 10 more. Overwriting existing bytes needs no room, even in a
            // full store.
            if (!store_->MayGrow(end - bytes.size())) {
                // As a full medium fails a write: this one and every one after it.
                failed_ = true;
                noSpace_ = true;
                return 0;
            }
            // Appending copies the bytes in once; a write past the end leaves zeros
            // between, as a file's hole reads.
            const u8* in = static_cast<const u8*>(buffer);
            if (pos_ >= bytes.size()) {
                bytes.resize(static_cast<size_t>(pos_), 0);
                bytes.insert(bytes.end(), in, in + length);
                pos_ = end;
                return count;
            }
            // The write starts inside the file and runs over its end: 5 bytes at position 8 of 10
            // make it 13 long, and the copy below then fills bytes 8 to 12.
            bytes.resize(static_cast<size_t>(end), 0);
        }
        std::memcpy(bytes.data() + pos_, buffer, length);
        pos_ = end;
        return count;
    }

    // Moves only the position, and may put it past the end without growing the file; a later write
    // does that. A refused seek leaves the position as it was.
    bool Seek(i64 offset, int whence) override {
        if (closed_)
            return false;
        i64 base = 0;
        if (whence == SEEK_CUR) {
            base = static_cast<i64>(pos_);
        } else if (whence == SEEK_END) {
            base = static_cast<i64>(bytes_->size());
        } else if (whence != SEEK_SET) {
            return false;
        }
        i64 target = 0;
        if (__builtin_add_overflow(base, offset, &target) || target < 0)
            return false;
        pos_ = static_cast<u64>(target);
        return true;
    }

    i64 Tell() override { return closed_ ? -1 : static_cast<i64>(pos_); }

    // Written bytes are already in the shared vector, so there is nothing to move; the result only
    // repeats whether an earlier write failed for good.
    bool Flush() override { return !closed_ && !failed_; }

    // Reports a failed write once: a second Close answers true. The share of the bytes is kept
    // until the object is destroyed, so Take still has to copy while a closed file object exists.
    bool Close() override {
        if (closed_)
            return true;
        closed_ = true;
        return !failed_;
    }

    bool NoSpaceLeft() const override { return noSpace_; }

  private:
    MemoryFiles* store_;
    std::shared_ptr<std::vector<u8>> bytes_;
    bool writable_;
    bool closed_ = false;
    bool failed_ = false;
    bool noSpace_ = false;
    u64 pos_ = 0;
};

// Standard input as the store holds it, and how far it was read.
struct MemoryFiles::Input {
    std::vector<u8> bytes;
    u64 keptBytes = STANDARD_INPUT_KEPT_BYTES;  // of the start, which any File may read again
    i64 failAt = -1;                            // a read reaching this byte fails
    u64 consumed = 0;
    bool failed = false;

    // A File may stand at offset: in the kept start, or not behind what was read.
    bool Reachable(u64 offset) const { return offset < keptBytes || offset >= consumed; }
};

// One File on standard input: reads in order, and seeks forward or into the kept start.
class MemoryFiles::InputFile : public File {
  public:
    explicit InputFile(std::shared_ptr<Input> input) : input_(std::move(input)) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (!input_ || size == 0 || count == 0)
            return 0;
        Input& in = *input_;
        const u64 wanted = static_cast<u64>(size) * count;
        u64 done = 0;
        // The byte the stream ends at, by its end or by the read that fails there.
        const u64 last =
            in.failAt >= 0 ? std::min<u64>(in.bytes.size(), in.failAt) : in.bytes.size();
        while (done < wanted && in.Reachable(pos_ + done)) {
            const u64 at = pos_ + done;
            u64 end = std::min<u64>(last, at + (wanted - done));
            // Behind what was read only the kept start is there; bytes passed over
            // ahead of it are read and dropped.
            if (at < in.consumed && in.consumed > in.keptBytes)
                end = std::min<u64>(end, in.keptBytes);
            if (at >= in.consumed)
                in.consumed = std::min(at, last);
            if (end <= at) {
                in.failed = in.failed || (in.failAt >= 0 && at >= static_cast<u64>(in.failAt));
                break;
            }
            std::memcpy(static_cast<u8*>(buffer) + done, in.bytes.data() + at, end - at);
            in.consumed = std::max(in.consumed, end);
            done += end - at;
        }
        pos_ += done;
        // Whole records only, as fread: a part of one stays read.
        return static_cast<size_t>(done / size);
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool Seek(i64 offset, int whence) override {
        if (!input_ || (whence != SEEK_SET && whence != SEEK_CUR))
            return false;
        const i64 target = (whence == SEEK_CUR ? static_cast<i64>(pos_) : 0) + offset;
        if (target < 0 || !input_->Reachable(static_cast<u64>(target)))
            return false;
        pos_ = static_cast<u64>(target);
        return true;
    }
    i64 Tell() override { return input_ ? static_cast<i64>(pos_) : -1; }
    bool Flush() override { return input_ != nullptr; }
    bool Close() override {
        const bool open = input_ != nullptr;
        input_.reset();
        return open;
    }
    bool Sequential() const override { return true; }
    int ReadError() const override { return input_ && input_->failed ? EIO : 0; }

  private:
    std::shared_ptr<Input> input_;
    u64 pos_ = 0;
};

void MemoryFiles::PutStandardInput(std::vector<u8> bytes, i64 failAt, u64 keptBytes) {
    input_ = std::make_shared<Input>();
    input_->bytes = std::move(bytes);
    input_->failAt = failAt;
    input_->keptBytes = keptBytes;
}

u64 MemoryFiles::StandardInputTaken() const {
    return input_ ? input_->consumed : 0;
}

std::unique_ptr<File> MemoryFiles::KeepStream(File& stream, StreamKeepFailure* failure) {
    *failure = StreamKeepFailure{};
    failure->folder = L"memory";
    auto kept = std::make_shared<std::vector<u8>>();
    std::vector<u8> piece(1 << 20);
    for (;;) {
        const size_t got = stream.Read(piece.data(), 1, piece.size());
        kept->insert(kept->end(), piece.begin(), piece.begin() + static_cast<long>(got));
        if (got < piece.size())
            break;
    }
    failure->kind = stream.ReadError() != 0 ? StreamKeepKind::Read : keepFailure_;
    if (failure->kind != StreamKeepKind::None) {
        failure->reason = failure->kind == StreamKeepKind::Read ? L"read error" : L"refused";
        return nullptr;
    }
    return std::make_unique<OpenedFile>(this, std::move(kept), false);
}

// A new vector is installed rather than the old one refilled, so files already open keep the
// former contents. Attributes go back to the default, and the capacity is not consulted.
void MemoryFiles::Put(const std::wstring& name, std::vector<u8> bytes) {
    files_[name] = Held{std::make_shared<std::vector<u8>>(std::move(bytes))};
}

// The pointer leads to the live vector, not a copy: later writes show through it, and it dangles
// once the name and the open files have let go of the bytes.
const std::vector<u8>* MemoryFiles::Find(const std::wstring& name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second.bytes.get();
}

std::vector<u8> MemoryFiles::Take(const std::wstring& name) {
    auto it = files_.find(name);
    if (it == files_.end())
        return {};
    // An open file keeps its bytes; the name's are moved out only when none is.
    std::vector<u8> bytes =
        it->second.bytes.use_count() == 1 ? std::move(*it->second.bytes) : *it->second.bytes;
    files_.erase(it);
    return bytes;
}

void MemoryFiles::RefuseOutput(const std::wstring& name, OutputRefusal refusal) {
    refusals_[name] = refusal;
}

// Counts just the files that have a name in the store, so a tree's files take no room before
// Commit. Comparing with the remainder avoids overflow in the sum: with capacity 100 and 90 held,
// 10 more fit and 11 do not.
bool MemoryFiles::MayGrow(u64 more) const {
    u64 held = 0;
    for (const auto& [name, file] : files_) held += file.bytes->size();
    return held <= capacity_ && more <= capacity_ - held;
}

std::unique_ptr<File> MemoryFiles::OpenFile(const wchar_t* path, FileMode mode) {
    if (path == nullptr || *path == 0)
        return nullptr;
    if (mode == FileMode::Read && std::wcscmp(path, L"-") == 0 && input_)
        return std::make_unique<InputFile>(input_);
    auto it = files_.find(path);
    if (mode == FileMode::Read) {
        if (it == files_.end())
            return nullptr;
        return std::make_unique<OpenedFile>(this, it->second.bytes, false);
    }
    if (it != files_.end() && (it->second.attributes & FILE_READ_ONLY) != 0)
        return nullptr;
    if (mode == FileMode::Update) {
        if (it == files_.end())
            return nullptr;
        return std::make_unique<OpenedFile>(this, it->second.bytes, true);
    }
    // Create truncates the file that has the name, as every open of it sees.
    if (it == files_.end()) {
        it = files_.emplace(path, Held{std::make_shared<std::vector<u8>>()}).first;
    } else {
        it->second.bytes->clear();
    }
    return std::make_unique<OpenedFile>(this, it->second.bytes, true);
}

FileAttributes MemoryFiles::Attributes(const wchar_t* path) {
    if (path == nullptr)
        return {};
    auto it = files_.find(path);
    if (it == files_.end())
        return {};
    return FileAttributes{FileKind::File, it->second.attributes};
}

bool MemoryFiles::SetAttributes(const wchar_t* path, u8 bits) {
    if (path == nullptr)
        return false;
    auto it = files_.find(path);
    if (it == files_.end())
        return false;
    it->second.attributes = bits;
    return true;
}

bool MemoryFiles::Remove(const wchar_t* path) {
    return path != nullptr && files_.erase(path) == 1;
}

bool MemoryFiles::AppendDurably(const wchar_t* path, const std::string& bytes) {
    if (path == nullptr || !MayGrow(bytes.size()))
        return false;
    Held& held = files_[path];
    if (!held.bytes)
        held.bytes = std::make_shared<std::vector<u8>>();
    held.bytes->insert(held.bytes->end(), bytes.begin(), bytes.end());
    return true;
}

bool MemoryFiles::ReplaceFile(const wchar_t* from, const wchar_t* to) {
    if (from == nullptr || to == nullptr)
        return false;
    auto it = files_.find(from);
    if (it == files_.end())
        return false;
    // Tested after the lookup, so renaming a missing file to itself still fails.
    if (std::wcscmp(from, to) == 0)
        return true;
    // Moved out before the erase, which destroys the entry. The attributes travel with the bytes,
    // and files open on the old target keep their own.
    Held moved = std::move(it->second);
    files_.erase(it);
    files_[to] = std::move(moved);
    return true;
}

OutputRefusal MemoryFiles::CheckOutputFile(const wchar_t* path) {
    if (path == nullptr)
        return OutputRefusal::None;
    auto refused = refusals_.find(path);
    if (refused != refusals_.end())
        return refused->second;
    auto it = files_.find(path);
    if (it != files_.end() && (it->second.attributes & FILE_READ_ONLY) != 0)
        return OutputRefusal::NotWritable;
    return OutputRefusal::None;
}

// A tree made in memory and handed to the store whole by Commit.
class MemoryFiles::Tree : public FolderTree {
  public:
    Tree(MemoryFiles* store, std::wstring path) : store_(store), path_(std::move(path)) {
        // Folder 0 is the top, with an empty inner path, so the numbers MakeFolder returns start
        // at 1.
        folders_.push_back(Folder{});
    }

    int MakeFolder(int parent, const wchar_t* name) override {
        std::wstring at;
        if (!Admit(parent, name, &at))
            return -1;
        names_.insert(at);
        folders_.push_back(Folder{at, false});
        return static_cast<int>(folders_.size()) - 1;
    }

    std::unique_ptr<File> MakeFile(int parent, const wchar_t* name) override {
        std::wstring at;
        if (!Admit(parent, name, &at))
            return nullptr;
        names_.insert(at);
        auto bytes = std::make_shared<std::vector<u8>>();
        files_.emplace_back(at, bytes);
        // The tree and the open file share one vector, so what is written after this call is part
        // of what Commit hands over.
        return std::make_unique<OpenedFile>(store_, bytes, true);
    }

    bool SetFileTime(int parent, const wchar_t* name, const SystemTime& time) override {
        if (!Known(parent) || name == nullptr)
            return false;
        const std::wstring at = Join(folders_[parent].path, name);
        for (const auto& [file, bytes] : files_) {
            if (file == at) {
                times_[at] = time;
                return true;
            }
        }
        return false;
    }

    bool FinishFolder(int folder, const SystemTime& time) override {
        if (!Known(folder) || folders_[folder].finished)
            return false;
        folders_[folder].finished = true;
        times_[folders_[folder].path] = time;
        return true;
    }

    bool Commit() override {
        if (committed_)
            return false;
        committed_ = true;
        for (const Folder& folder : folders_) store_->folders_.insert(Named(folder.path));
        for (const auto& [file, bytes] : files_) store_->files_[Named(file)] = Held{bytes};
        for (const auto& [name, time] : times_) store_->times_[Named(name)] = time;
        return true;
    }

  private:
    struct Folder {
        std::wstring path;  // inside the tree; "" for the top
        bool finished = false;
    };

    static std::wstring Join(const std::wstring& folder, const wchar_t* name) {
        return folder.empty() ? std::wstring(name) : folder + L"/" + name;
    }
    // Turns a path inside the tree into the store's name: in a tree at "out", "a/b" becomes
    // "out/a/b" and the empty path becomes "out".
    std::wstring Named(const std::wstring& inside) const {
        return inside.empty() ? path_ : path_ + L"/" + inside;
    }
    bool Known(int folder) const {
        return folder >= 0 && static_cast<size_t>(folder) < folders_.size();
    }
    // A name that is one component, new in an open folder; its path inside the tree.
    bool Admit(int parent, const wchar_t* name, std::wstring* at) {
        if (name == nullptr)
            return false;
        // Recorded before the checks, so that refused names appear in TreeRequests too; a null
        // name does not.
        store_->treeRequests_.push_back(name);
        const std::wstring n = name;
        if (committed_ || !Known(parent) || folders_[parent].finished || n.empty() || n == L"." ||
            n == L".." || n.find(L'/') != std::wstring::npos) {
            return false;
        }
        *at = Join(folders_[parent].path, name);
        // Files and folders share one set of names, so neither can take the other's. The callers
        // insert the name after this succeeds.
        return names_.count(*at) == 0;
    }

    MemoryFiles* store_;
    std::wstring path_;
    std::vector<Folder> folders_;
    std::vector<std::pair<std::wstring, std::shared_ptr<std::vector<u8>>>> files_;
    std::set<std::wstring> names_;
    std::map<std::wstring, SystemTime> times_;
    bool committed_ = false;
};

std::unique_ptr<FolderTree> MemoryFiles::NewFolderTree(const wchar_t* path,
                                                       FolderRefusal* refusal) {
    *refusal = FolderRefusal::None;
    if (path == nullptr || *path == 0) {
        *refusal = FolderRefusal::Failed;
        return nullptr;
    }
    const std::wstring name = path;
    if (files_.count(name) != 0) {
        *refusal = FolderRefusal::NotFolder;
        return nullptr;
    }
    // The trailing slash keeps siblings apart: for "out", "out/a" counts as inside but "out2/a"
    // does not. Names with this prefix are adjacent in sorted order, so looking at the first one
    // not below it is enough.
    const std::wstring inside = name + L"/";
    auto holds = [&inside](const auto& names) {
        auto it = names.lower_bound(inside);
        return it != names.end() && it->first.compare(0, inside.size(), inside) == 0;
    };
    auto folderHolds = [&inside, this]() {
        auto it = folders_.lower_bound(inside);
        return it != folders_.end() && it->compare(0, inside.size(), inside) == 0;
    };
    if (folders_.count(name) != 0 && (holds(files_) || folderHolds())) {
        *refusal = FolderRefusal::NotEmpty;
        return nullptr;
    }
    // Nothing is reserved in the store yet: the name becomes a folder only when the tree commits.
    return std::make_unique<Tree>(this, name);
}

const SystemTime* MemoryFiles::TimeOf(const std::wstring& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? nullptr : &it->second;
}

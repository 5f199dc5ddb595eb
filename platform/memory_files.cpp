#include "platform/memory_files.h"

#include <algorithm>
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
        const u64 left = pos_ < bytes.size() ? bytes.size() - pos_ : 0;
        // Whole records only, as fread counts them; the position follows them.
        const size_t records = static_cast<size_t>(std::min<u64>(count, left / size));
        if (records > 0)
            std::memcpy(buffer, bytes.data() + pos_, records * size);
        pos_ += static_cast<u64>(records) * size;
        return records;
    }

    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (closed_ || !writable_ || failed_)
            return 0;
        if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
            return 0;
        const size_t length = size * count;
        if (length == 0)
            return count;
        std::vector<u8>& bytes = *bytes_;
        const u64 end = pos_ + length;
        if (end < pos_ || end > bytes.max_size()) {
            failed_ = true;
            return 0;
        }
        if (end > bytes.size()) {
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
            bytes.resize(static_cast<size_t>(end), 0);
        }
        std::memcpy(bytes.data() + pos_, buffer, length);
        pos_ = end;
        return count;
    }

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

    bool Flush() override { return !closed_ && !failed_; }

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

void MemoryFiles::Put(const std::wstring& name, std::vector<u8> bytes) {
    files_[name] = Held{std::make_shared<std::vector<u8>>(std::move(bytes))};
}

const std::vector<u8>* MemoryFiles::Find(const std::wstring& name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second.bytes.get();
}

void MemoryFiles::RefuseOutput(const std::wstring& name, OutputRefusal refusal) {
    refusals_[name] = refusal;
}

bool MemoryFiles::MayGrow(u64 more) const {
    u64 held = 0;
    for (const auto& [name, file] : files_) held += file.bytes->size();
    return held <= capacity_ && more <= capacity_ - held;
}

std::unique_ptr<File> MemoryFiles::OpenFile(const wchar_t* path, FileMode mode) {
    if (path == nullptr || *path == 0)
        return nullptr;
    auto it = files_.find(path);
    if (mode == FileMode::Read) {
        if (it == files_.end())
            return nullptr;
        return std::make_unique<OpenedFile>(this, it->second.bytes, false);
    }
    if (it != files_.end() && (it->second.attributes & FILE_ATTRIBUTE_READONLY) != 0)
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

u32 MemoryFiles::GetFileAttributes(const wchar_t* path) {
    if (path == nullptr)
        return INVALID_FILE_ATTRIBUTES;
    auto it = files_.find(path);
    return it == files_.end() ? INVALID_FILE_ATTRIBUTES : it->second.attributes;
}

bool MemoryFiles::SetFileAttributes(const wchar_t* path, u32 attributes) {
    if (path == nullptr)
        return false;
    auto it = files_.find(path);
    if (it == files_.end())
        return false;
    it->second.attributes = attributes & ~FILE_ATTRIBUTE_DIRECTORY;
    return true;
}

bool MemoryFiles::DeleteFile(const wchar_t* path) {
    return path != nullptr && files_.erase(path) == 1;
}

bool MemoryFiles::ReplaceFile(const wchar_t* from, const wchar_t* to) {
    if (from == nullptr || to == nullptr)
        return false;
    auto it = files_.find(from);
    if (it == files_.end())
        return false;
    if (std::wcscmp(from, to) == 0)
        return true;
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
    if (it != files_.end() && (it->second.attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return OutputRefusal::NotWritable;
    return OutputRefusal::None;
}

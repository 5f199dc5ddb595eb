// A File that counts the bytes read from and written to another one, for the
// run's record.
#pragma once

#include <memory>
#include <utility>

#include "platform/file.h"

class CountedFile : public File {
  public:
    // read and written (either may be nullptr) grow by the bytes each transfer moved.
    CountedFile(std::unique_ptr<File> file, u64* read, u64* written)
        : file_(std::move(file)), read_(read), written_(written) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        const size_t n = file_->Read(buffer, size, count);
        if (read_ != nullptr)
            *read_ += static_cast<u64>(n) * size;
        return n;
    }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        const size_t n = file_->Write(buffer, size, count);
        if (written_ != nullptr)
            *written_ += static_cast<u64>(n) * size;
        return n;
    }
    bool Seek(i64 offset, int whence) override { return file_->Seek(offset, whence); }
    i64 Tell() override { return file_->Tell(); }
    bool Flush() override { return file_->Flush(); }
    // Notes the file's length first, when asked to (NoteLengthAtClose).
    bool Close() override {
        if (length_ != nullptr && !closed_) {
            // A file that cannot seek (an upload) was written in order: its writes are its length.
            *length_ = file_->Seek(0, SEEK_END) && file_->Tell() >= 0
                           ? static_cast<u64>(file_->Tell())
                           : (written_ != nullptr ? *written_ : 0);
            if (known_ != nullptr)
                *known_ = true;
        }
        closed_ = true;
        return file_->Close();
    }
    // At the first Close, *length gets the file's length and *known true.
    void NoteLengthAtClose(u64* length, bool* known) {
        length_ = length;
        known_ = known;
    }
    bool NoSpaceLeft() const override { return file_->NoSpaceLeft(); }
    bool Sequential() const override { return file_->Sequential(); }
    int ReadError() const override { return file_->ReadError(); }
    bool ExtendTo(i64 length) override { return file_->ExtendTo(length); }

  private:
    std::unique_ptr<File> file_;
    u64* read_;
    u64* written_;
    u64* length_ = nullptr;
    bool* known_ = nullptr;
    bool closed_ = false;
};

/*
 * Hashes through libcrypto's EVP calls, and can do so on a worker thread. Add puts a pointer and a
 * length into pieces_, Run hashes the front one, and both sides wait on changed_ under mutex_. A
 * piece leaves the queue only once it is hashed, so an empty queue means that stream_ is idle and
 * the caller's thread may finish it.
 */
#include "digest/sha256_stream.h"

#include <openssl/evp.h>

#include <system_error>

struct Sha256Stream::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    failed_ =
        context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1;
}

// Defined here because unique_ptr must see Context complete to delete it.
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Add(const void* data, size_t bytes) {
    if (!failed_ && bytes != 0 && EVP_DigestUpdate(context_->md, data, bytes) != 1)
        failed_ = true;
    return !failed_;
}

bool Sha256Stream::Finish(Sha256Digest* digest) {
    unsigned int size = 0;
    Sha256Digest result;
    if (failed_ || EVP_DigestFinal_ex(context_->md, result.bytes, &size) != 1 ||
        size != SHA256_BYTES) {
        failed_ = true;
        return false;
    }
    // A second Finish would hash nothing into a spent context.
    failed_ = true;
    *digest = result;
    return true;
}

BackgroundSha256::BackgroundSha256(size_t depth) : depth_(depth == 0 ? 1 : depth) {
    // A host that cannot start a thread still hashes, on the caller's.
    try {
        // Started in the body, when the members Run uses are constructed. A failed start leaves
        // thread_ not joinable, which Add and Finish test.
        thread_ = std::thread(&BackgroundSha256::Run, this);
    } catch (const std::system_error&) {
    }
}

BackgroundSha256::~BackgroundSha256() {
    if (!thread_.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitIdle(lock);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundSha256::WaitIdle(std::unique_lock<std::mutex>& lock, size_t pieces) {
    changed_.wait(lock, [this, pieces] { return pieces_.size() <= pieces; });
}

bool BackgroundSha256::Add(const void* data, size_t bytes) {
    if (!thread_.joinable()) {
        failed_ = failed_ || !stream_.Add(data, bytes);
        return !failed_;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With depth 1 this waits for an empty queue; with depth 3 it lets 2 pieces remain, and
        // the new one makes 3.
        WaitIdle(lock, depth_ - 1);
        if (failed_)
            return false;
        if (bytes == 0)
            return true;
        pieces_.emplace_back(data, bytes);
    }
    changed_.notify_all();
    return true;
}

bool BackgroundSha256::Wait() {
    if (thread_.joinable()) {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitIdle(lock);
    }
    return !failed_;
}

bool BackgroundSha256::Finish(Sha256Digest* digest) {
    if (thread_.joinable()) {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitIdle(lock);
    }
    return !failed_ && stream_.Finish(digest);
}

void BackgroundSha256::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !pieces_.empty() || stopping_; });
        if (pieces_.empty())
            return;
        const auto [data, bytes] = pieces_.front();
        // Unlocked while hashing, so that Add can queue meanwhile.
        lock.unlock();
        const bool added = stream_.Add(data, bytes);
        lock.lock();
        failed_ = failed_ || !added;
        // Popped after failed_ is set, under the same lock, so a caller that finds the queue empty
        // also sees the failure.
        pieces_.pop_front();
        changed_.notify_all();
    }
}

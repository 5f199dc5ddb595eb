// SHA-256 (libcrypto's) of bytes handed over piece by piece, on the caller's thread
// or on a thread of its own beside the caller's reads and writes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/types.h"

inline constexpr size_t SHA256_BYTES = 32;

struct Sha256Digest {
    u8 bytes[SHA256_BYTES] = {};
    bool operator==(const Sha256Digest&) const = default;
};

// The digest of everything Add was given, in order.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // False once the library failed (here or in an earlier call): the digest is lost.
    bool Add(const void* data, size_t bytes);
    // The digest of what was added; false when the library failed. Once only.
    bool Finish(Sha256Digest* digest);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// A Sha256Stream fed on a thread of its own, so that hashing one piece overlaps what
// the caller does meanwhile (writing that piece, reading the next). One piece at a
// time is in the thread's hands: Add waits until the piece before it is hashed and
// returns with the new one still being read, so the caller leaves it unchanged until
// its next Add or Finish returns; a caller that takes turns with two buffers may fill
// the other one at once. With a depth of n, up to n pieces wait in the thread's hands:
// Add waits only while n are there, and a piece stays unchanged until the n-th Add
// after its own returns (a caller takes turns with n + 1 buffers), so that the hash
// catches up while the caller waits on its medium. Without a thread it hashes each
// piece before Add returns.
class BackgroundSha256 {
  public:
    explicit BackgroundSha256(size_t depth = 1);
    // Waits for the piece in hand.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // False once hashing failed.
    bool Add(const void* data, size_t bytes);
    // Waits until every piece in hand is hashed, so that the caller may change them;
    // false once hashing failed.
    bool Wait();
    // Waits for the last piece; the digest of every piece, in order of their Add.
    bool Finish(Sha256Digest* digest);

  private:
    void Run();
    // Waits until no more than pieces are in hand; the lock is held on return.
    void WaitIdle(std::unique_lock<std::mutex>& lock, size_t pieces = 0);

    Sha256Stream stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // The pieces in hand, oldest first; the first is being hashed.
    std::deque<std::pair<const void*, size_t>> pieces_;
    size_t depth_;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

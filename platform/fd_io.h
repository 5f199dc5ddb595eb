// Whole transfers at an offset of an open descriptor, retried over short transfers
// and EINTR.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/types.h"

// Reads up to length bytes at offset; fewer only at the end of the file. -1 on an
// error, with errno set.
i64 ReadUpToAt(int fd, u8* data, u64 length, u64 offset);
// Reads exactly length bytes at offset; false with errno set (EIO at the end of the
// file) otherwise.
bool ReadFullyAt(int fd, u8* data, u64 length, u64 offset);
// Writes exactly length bytes at offset; false with errno set (EIO when nothing more
// can be written) otherwise.
bool WriteFullyAt(int fd, const u8* data, u64 length, u64 offset);
// Writes exactly length bytes at the descriptor's position; false when nothing more
// can be written. Calls nothing but write(), so a signal handler may use it.
bool WriteFully(int fd, const void* data, size_t length);

// Puts written bytes on the medium while the writer goes on: every few MiB the
// kernel is asked to begin writing them (sync_file_range), and once some more MiB
// have gathered since the last time, a thread of its own flushes the descriptor
// (fdatasync), so that the medium and the host below it work beside the writer and
// the flush that ends a long write finds little left. What the descriptor holds does
// not change, and only the owner's own flush promises that everything is on the
// medium: before it the owner asks Settle, which waits for the flush in hand and
// tells its failure. A flush of this kind may only make bytes durable sooner, so
// the order in which an owner flushes (a boot sector after everything else) holds.
class WritebackAhead {
  public:
    WritebackAhead() = default;
    // Stop()s.
    ~WritebackAhead();
    WritebackAhead(const WritebackAhead&) = delete;
    WritebackAhead& operator=(const WritebackAhead&) = delete;

    // Notes a write of length bytes at offset of fd: starts the writing of the span
    // noted since the last start once it reaches its step, and asks for a flush of
    // fd once the bytes noted since the last one reach theirs (the thread starts with
    // the first). Where no thread can start, the bytes wait for the owner's flush.
    void Wrote(int fd, u64 offset, u64 length);
    // Waits until no flush of this kind is running or asked for; the errno of the
    // first one that failed (every later call tells it again), else 0.
    int Settle();
    // Settles and ends the thread, before the owner closes the descriptor; later
    // writes wait for the owner's flush.
    void Stop();

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    int fd_ = -1;
    u64 first_ = 0;  // the span of what was noted since the last start
    u64 end_ = 0;
    u64 started_ = 0;  // bytes noted since then
    u64 pending_ = 0;  // bytes noted since the last flush was asked for
    bool asked_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    int error_ = 0;
};

// Writes runs of bytes to a descriptor on a thread of its own, one run at a time,
// while the caller gathers the next one: the caller's copying and reading go on
// beside the host's own work of taking the bytes. Runs are written in the order
// they were handed over. Where no thread can start, each run is written at once.
class WriteBehind {
  public:
    WriteBehind() = default;
    // Stop()s.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Waits for the run in hand, then takes the first length bytes of *run to write
    // at offset, giving the caller in exchange the buffer of the run written before
    // (its contents are left over). writeback, when given, is told of the bytes once
    // written. False, with errno set, when this run or an earlier one could not be
    // written: every later call is false too.
    bool Hand(int fd, std::vector<u8>* run, size_t length, u64 offset, WritebackAhead* writeback);
    // Waits until the run in hand is written; false, with errno set, when it or an
    // earlier one could not be.
    bool Wait();
    // Waits and ends the thread, before the owner closes the descriptor.
    void Stop();

  private:
    void Run();
    // The run in hand, on the caller's thread when there is no other.
    void WriteRun();
    // Waits until no run is in hand; the lock is held on return.
    void WaitIdle(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool noThread_ = false;
    bool stopping_ = false;
    bool pending_ = false;  // a run is in hand
    std::vector<u8> run_;
    int fd_ = -1;
    size_t length_ = 0;
    u64 offset_ = 0;
    WritebackAhead* writeback_ = nullptr;
    int error_ = 0;  // the errno of the first run that failed
};

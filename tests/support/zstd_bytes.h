// zstd streams made in memory, for the tests and the fuzz harnesses.
#pragma once

#include <vector>

#include "base/types.h"
#include "compress/zstd_writer.h"

// The bytes a zstd writer hands over, kept.
class KeptZstdOutput : public ZstdOutput {
  public:
    bool Put(const u8* bytes, size_t n) override {
        stored.insert(stored.end(), bytes, bytes + n);
        return true;
    }
    std::vector<u8> stored;
};

// raw as one stored stream of frames frames (raw cut into that many pieces, or fewer
// for a very short raw; one empty frame for an empty one), each at level and
// recording its length; empty when the writer failed.
std::vector<u8> ZstdFramesOf(const std::vector<u8>& raw, size_t frames = 1, int level = 3);

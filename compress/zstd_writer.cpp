#include "compress/zstd_writer.h"

#include <sched.h>
#include <zstd.h>

#include <new>

#include "compress/zstd_frames.h"

namespace {

// Zeros handed to the compressor a piece at a time.
constexpr size_t ZERO_BYTES = 64 << 10;
const u8 ZEROS[ZERO_BYTES] = {};
// The library's level that ZSTD_IMAGE_LEVEL_DEFAULT stands for.
constexpr int FAST_LEVEL = -1;

// The cores this process may run on; 0 when the system does not say.
int AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

bool Set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

}  // namespace

struct ZstdWriter::Stream {
    ZSTD_CCtx* context = nullptr;
    std::unique_ptr<u8[]> out;
    size_t outBytes = 0;
    ~Stream() { ZSTD_freeCCtx(context); }
};

ZstdWriter::ZstdWriter(ZstdOutput& output) : output_(output) {}

ZstdWriter::~ZstdWriter() = default;

size_t ZstdWriter::BufferBytes() {
    return ZSTD_CStreamOutSize();
}

bool ZstdWriter::Start(int level, u64 length) {
    const bool fast = level == ZSTD_IMAGE_LEVEL_DEFAULT;
    if (!fast && (level < ZSTD_IMAGE_LEVEL_MIN || level > ZSTD_IMAGE_LEVEL_MAX))
        return false;
    stream_.reset(new (std::nothrow) Stream);
    if (!stream_)
        return false;
    stream_->context = ZSTD_createCCtx();
    stream_->outBytes = BufferBytes();
    stream_->out.reset(new (std::nothrow) u8[stream_->outBytes]);
    ZSTD_CCtx* context = stream_->context;
    failed_ = context == nullptr || !stream_->out ||
              !Set(context, ZSTD_c_compressionLevel, fast ? FAST_LEVEL : level) ||
              !Set(context, ZSTD_c_windowLog, ZSTD_IMAGE_WRITE_WINDOW_LOG) ||
              !Set(context, ZSTD_c_checksumFlag, 1);
    // Compressing beside the caller's reads and writes; a library built without
    // threads compresses on the caller's thread (other bytes, the same content).
    if (!failed_ && Set(context, ZSTD_c_nbWorkers,
                        fast ? ZstdWorkersFor(AllowedCores()) : ZSTD_IMAGE_WORKERS_MIN))
        failed_ =
            !Set(context, ZSTD_c_jobSize, fast ? ZSTD_IMAGE_FAST_JOB_BYTES : ZSTD_IMAGE_JOB_BYTES);
    return length == UNKNOWN_LENGTH ? !failed_ : SetLength(length);
}

bool ZstdWriter::SetLength(u64 length) {
    if (failed_ || !stream_ || ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(stream_->context, length)))
        failed_ = true;
    return !failed_;
}

bool ZstdWriter::Pump(const void* data, size_t bytes, int mode) {
    if (failed_ || !stream_)
        return false;
    ZSTD_inBuffer in{data, bytes, 0};
    for (;;) {
        size_t room = 0;
        u8* place = output_.Room(&room);
        if (place == nullptr || room == 0) {
            place = stream_->out.get();
            room = stream_->outBytes;
        }
        ZSTD_outBuffer out{place, room, 0};
        const size_t left =
            ZSTD_compressStream2(stream_->context, &out, &in, static_cast<ZSTD_EndDirective>(mode));
        if (ZSTD_isError(left) ||
            (out.pos > 0 && !output_.Put(static_cast<const u8*>(out.dst), out.pos))) {
            failed_ = true;
            return false;
        }
        stored_ += out.pos;
        // Continuing, the compressor is done once it has taken all the input; ending,
        // once it holds nothing more.
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
            return true;
    }
}

bool ZstdWriter::Add(const void* data, size_t bytes) {
    if (data == nullptr)
        return AddZeros(bytes);
    return bytes == 0 || Pump(data, bytes, ZSTD_e_continue);
}

bool ZstdWriter::AddZeros(u64 bytes) {
    for (u64 left = bytes; left > 0;) {
        const size_t n = left < ZERO_BYTES ? static_cast<size_t>(left) : ZERO_BYTES;
        if (!Pump(ZEROS, n, ZSTD_e_continue))
            return false;
        left -= n;
    }
    return !failed_;
}

bool ZstdWriter::End() {
    return Pump(nullptr, 0, ZSTD_e_end);
}

// zstd adapter of the release publisher.
#include <zstd.h>

#include <vector>

#include "publish.hpp"

namespace qhv::publish {

// ZSTD_freeCCtx accepts null, so a State left by a failed create is destroyed safely. The out
// buffer has zstd's recommended output size and is reused by every drive call.
struct ZstdCompressor::State {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<char> out = std::vector<char>(ZSTD_CStreamOutSize());
    ~State() { ZSTD_freeCCtx(cctx); }
};

ZstdCompressor::ZstdCompressor(std::unique_ptr<State> s) : state_(std::move(s)) {}
ZstdCompressor::ZstdCompressor(ZstdCompressor&&) noexcept = default;
ZstdCompressor::~ZstdCompressor() = default;

// All parameters must be set here, before the first compress call. The return value of the
// checksum setting is not checked.
std::expected<ZstdCompressor, std::string> ZstdCompressor::create(int level, int workers,
                                                                  std::uint64_t source_size) {
    auto s = std::make_unique<State>();
    s->cctx = ZSTD_createCCtx();
    if (!s->cctx) return std::unexpected(std::string("zstd: out of memory"));
    size_t rc = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc))
        return std::unexpected(std::string("zstd level: ") + ZSTD_getErrorName(rc));
    // This adds a content checksum at the end of the frame, which decoders verify.
    ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_checksumFlag, 1);
    // A library built without threads refuses this; one thread then does the work.
    if (workers > 1) ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_nbWorkers, workers);
    // The size is written into the frame header, and the bytes fed in total must equal it, or zstd
    // reports an error.
    rc = ZSTD_CCtx_setPledgedSrcSize(s->cctx, source_size);
    if (ZSTD_isError(rc)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(rc));
    return ZstdCompressor(std::move(s));
}

std::expected<void, std::string> ZstdCompressor::drive(std::span<const char> in, bool end,
                                                       const Sink& sink) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        // Output restarts at position 0 on each pass, because the previous chunk has already gone
        // to the sink.
        ZSTD_outBuffer output{state_->out.data(), state_->out.size(), 0};
        const size_t left = ZSTD_compressStream2(state_->cctx, &output, &input, mode);
        if (ZSTD_isError(left))
            return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(left));
        // Only chunks that are not empty reach the sink. A false return from the sink becomes an
        // error, and the frame is left unfinished.
        if (output.pos && !sink(std::span<const char>(state_->out.data(), output.pos)))
            return std::unexpected(std::string("write failed"));
        // In continue mode the call is done once all input is consumed, while zstd may still hold
        // buffered data. In end mode left counts bytes still to flush, so a large tail takes
        // several passes of out.size() each until left reaches 0.
        if (end ? left == 0 : input.pos == input.size) return {};
    }
}

// Can be called many times in order, before finish.
std::expected<void, std::string> ZstdCompressor::feed(std::span<const char> in, const Sink& sink) {
    return drive(in, false, sink);
}

// Call once, after the last feed. It closes the frame with an empty input.
std::expected<void, std::string> ZstdCompressor::finish(const Sink& sink) {
    return drive({}, true, sink);
}

}  // namespace qhv::publish

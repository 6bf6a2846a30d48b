// zstd adapter: the only file that includes the library.
#include <zstd.h>

#include "qhv/base/zstd.hpp"

namespace qhv::zstd {

// Ctx is never defined with members; the pointer really holds the library's ZSTD_DCtx, which raw
// casts back.
struct Decoder::Ctx {};

namespace {
ZSTD_DCtx* raw(void* p) { return static_cast<ZSTD_DCtx*>(p); }
}  // namespace

std::size_t input_buffer_size() { return ZSTD_DStreamInSize(); }

std::unique_ptr<Decoder> Decoder::create() {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // Null when the library cannot allocate a context.
    if (!dctx) return nullptr;
    return std::unique_ptr<Decoder>(new Decoder(reinterpret_cast<Ctx*>(dctx)));
}

Decoder::~Decoder() { ZSTD_freeDCtx(raw(ctx_)); }

// One streaming step. Step holds the input bytes taken, the output bytes written, and whether the
// library returned 0, which means a frame is fully decoded and flushed. Errors carry the library's
// error name.
std::expected<Decoder::Step, std::string> Decoder::decompress(std::span<const char> in,
                                                              std::span<char> out) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t r = ZSTD_decompressStream(raw(ctx_), &ob, &ib);
    if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
    return Step{ib.pos, ob.pos, r == 0};
}

}  // namespace qhv::zstd

// The one user of libbrotlidec.
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "qhv/shell/assets.hpp"

namespace qhv::shell {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

constexpr std::size_t PIECE = 4096;

}  // namespace

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    // The buffer starts as large as the input and at least one byte long, so doubling it always
    // makes it bigger.
    std::string out(std::max<std::size_t>(compressed.size(), 1), '\0');
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        // Input goes to the decoder in pieces of at most PIECE bytes; consumed counts only the
        // bytes the decoder actually took.
        const std::size_t piece = std::min(PIECE, compressed.size() - consumed);
        const std::uint8_t* next_in = compressed.data() + consumed;
        std::size_t avail_in = piece;
        BrotliDecoderResult result;
        for (;;) {
            auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
            std::size_t avail_out = out.size() - produced;
            result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                   &next_out, nullptr);
            // The decoder advances next_out and shrinks avail_out itself, so the written count is
            // read back from the space that is left.
            produced = out.size() - avail_out;
            if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
            // Output space ran out partway through a piece: the buffer doubles, and the same piece
            // continues from where the decoder stopped.
            out.resize(out.size() * 2);
        }
        consumed += piece - avail_in;
        // Success needs the whole input consumed, and the output is then cut down to the bytes
        // actually written.
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (consumed != compressed.size()) return std::nullopt;  // bytes after the stream
            out.resize(produced);
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (consumed == compressed.size()) return std::nullopt;  // the stream was cut short
    }
}

}  // namespace qhv::shell

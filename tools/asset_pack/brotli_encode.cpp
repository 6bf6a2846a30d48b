// The one user of libbrotlienc.
#include <brotli/encode.h>

#include "pack.hpp"

namespace qhv::tools {

// Sizes the buffer to the library's worst-case bound for this input so one call fits, then trims
// it to the size the encoder reports; pack_folder reads an empty result as a failure to compress.
std::string brotli_encode(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

}  // namespace qhv::tools

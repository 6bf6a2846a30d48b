// zstd streaming decompression, kept behind our own types so that only the adapter
// includes the library's header.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qhv::zstd {

// The library's recommended input buffer size for streaming decompression.
std::size_t input_buffer_size();

// One decompression stream: a fresh context, no dictionary, default limits.
class Decoder {
public:
    // Null when the library cannot allocate a context.
    static std::unique_ptr<Decoder> create();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    struct Step {
        std::size_t consumed = 0;  // input bytes taken
        std::size_t produced = 0;  // output bytes written
        bool frame_done = false;   // a frame ended and all of its output is out
    };
    // Decodes from in into out. The error is the library's name for its code. Frames that
    // follow one another are decoded in turn.
    std::expected<Step, std::string> decompress(std::span<const char> in, std::span<char> out);

private:
    struct Ctx;
    explicit Decoder(Ctx* ctx) : ctx_(ctx) {}
    Ctx* ctx_;
};

}  // namespace qhv::zstd

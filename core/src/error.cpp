#include "qhv/error.hpp"

#include <cstring>

namespace qhv {

std::string io_error_text(const IoError& err) {
    if (!err.os_code) return err.message;
    // strerror_r (GNU) keeps this thread-safe.
    char buf[256];
    const char* desc = strerror_r(*err.os_code, buf, sizeof buf);
    return std::string(desc) + " (os error " + std::to_string(*err.os_code) + ")";
}

ReleaseError ReleaseError::file(const std::filesystem::path& p, IoError io) {
    return {Kind::File, display_path(p), std::move(io)};
}

std::string error_text(const ReleaseError& err) {
    using K = ReleaseError::Kind;
    switch (err.kind) {
        case K::Network: return "network or storage error: " + err.text;
        case K::NotFound: return "not on the server: " + err.text;
        case K::NotPublished: return "no release has been published on " + err.text + " yet";
        case K::Check: return "release check failed: " + err.text;
        case K::BadData: return "bad release data: " + err.text;
        case K::File: return "file error at " + err.text + ": " + io_error_text(err.io);
    }
    return {};
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Maximal-subpart replacement (Unicode 3.9, as WHATWG decoders do): one U+FFFD
        // for each longest prefix of a valid sequence.
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < n) {
            unsigned char d = b[j];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (d < l || d > h) break;
            ++j;
            ++got;
        }
        if (got == need) out.append(s.substr(i, j - i));
        else out += REPLACEMENT;
        i = j;
    }
    return out;
}

std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace qhv

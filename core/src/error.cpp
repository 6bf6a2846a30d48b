/*
 * Builds release errors and turns them into messages for the user. Each kind puts its own prefix
 * around the error's text, and file errors also append the text of the underlying I/O error.
 */
#include "qhv/error.hpp"

namespace qhv {

ReleaseError ReleaseError::file(const std::filesystem::path& p, IoError io) {
    return {Kind::File, display_path(p), std::move(io)};
}

std::string error_text(const ReleaseError& err) {
    using K = ReleaseError::Kind;
    switch (err.kind) {
        case K::Network:
            return "network or storage error: " + err.text;
        case K::NotFound:
            return "not on the server: " + err.text;
        case K::NotPublished:
            return "no release has been published on " + err.text + " yet";
        case K::Check:
            return "release check failed: " + err.text;
        case K::BadData:
            return "bad release data: " + err.text;
        case K::File:
            return "file error at " + err.text + ": " + io_error_text(err.io);
    }
    // Reached only when kind holds a value outside the listed enumerators; the message is then
    // empty.
    return {};
}

}  // namespace qhv

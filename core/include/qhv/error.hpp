// ReleaseError: the one error type of the release and install core.
//
// Every fallible core operation returns std::expected<T, ReleaseError>. Values own all
// their data and may be moved between threads. The display text (error_text) is what the
// launcher answers to the page, so its templates are fixed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qhv/base/files.hpp"
#include "qhv/base/result.hpp"

namespace qhv {

struct ReleaseError {
    enum class Kind { Network, NotFound, NotPublished, Check, BadData, File };

    Kind kind;
    std::string text;  // the payload; for File, the display form of the path
    IoError io;        // File only

    static ReleaseError network(std::string t) { return {Kind::Network, std::move(t), {}}; }
    static ReleaseError not_found(std::string rel) { return {Kind::NotFound, std::move(rel), {}}; }
    static ReleaseError not_published(std::string ch) {
        return {Kind::NotPublished, std::move(ch), {}};
    }
    static ReleaseError check(std::string t) { return {Kind::Check, std::move(t), {}}; }
    static ReleaseError bad_data(std::string t) { return {Kind::BadData, std::move(t), {}}; }
    static ReleaseError file(const std::filesystem::path& p, IoError io);
};

template <class T>
using Result = Expected<T, ReleaseError>;
using Status = Expected<void, ReleaseError>;

std::string error_text(const ReleaseError& err);

// Turns the outcome of a local file operation on `p` into a core result.
template <class T>
Result<T> file_error(std::expected<T, IoError> outcome, const std::filesystem::path& p) {
    if (outcome) {
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*outcome);
    }
    return std::unexpected(ReleaseError::file(p, std::move(outcome.error())));
}
inline Status file_error(const std::error_code& ec, const std::filesystem::path& p) {
    if (!ec) return {};
    return std::unexpected(ReleaseError::file(p, IoError::from_code(ec)));
}

}  // namespace qhv

/*
 * Checks the text error_text gives users for each kind of ReleaseError, and that file_error leaves
 * a success value as it is but turns an IoError into a file error carrying the path. The messages
 * are compared whole, prefix and placement included, so a change to any template shows up here.
 */
#include "qhv/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qhv {
namespace {

// The errno cases pin both the system message and its number, as in "(os error 2)" for ENOENT. The
// last case shows a path byte that is not valid UTF-8 printed as the replacement character EF BF
// BD, with the rest of the path kept.
TEST(ReleaseError, DisplayTemplates) {
    struct Case {
        ReleaseError err;
        std::string_view want;
    } cases[] = {
        {ReleaseError::network("x: HTTP 500 Internal Server Error"),
         "network or storage error: x: HTTP 500 Internal Server Error"},
        {ReleaseError::not_found("channels/stable-linux.json"),
         "not on the server: channels/stable-linux.json"},
        {ReleaseError::not_published("stable-linux"),
         "no release has been published on stable-linux yet"},
        {ReleaseError::check(""), "release check failed: "},
        {ReleaseError::bad_data("unsupported manifest format 2"),
         "bad release data: unsupported manifest format 2"},
        {ReleaseError::file("/tmp/a b", IoError::from_errno(ENOENT)),
         "file error at /tmp/a b: No such file or directory (os error 2)"},
        {ReleaseError::file("/x", IoError::other("short write")), "file error at /x: short write"},
        {ReleaseError::file(std::filesystem::path(std::string("/d/a\xff"
                                                              "b")),
                            IoError::from_errno(EACCES)),
         "file error at /d/a\xEF\xBF\xBD"
         "b: Permission denied (os error 13)"},
    };
    // The cases have no names, so the expected text labels any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(error_text(c.err), c.want);
    }
}

// The same call covers both outcomes: the int 7 comes back untouched, and EISDIR becomes a message
// that names "/x".
TEST(ReleaseError, FileErrorPassesSuccessThrough) {
    std::expected<int, IoError> ok = 7;
    auto r = file_error(ok, "/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    std::expected<int, IoError> bad = std::unexpected(IoError::from_errno(EISDIR));
    auto e = file_error(bad, "/x");
    ASSERT_FALSE(e);
    EXPECT_EQ(error_text(e.error()), "file error at /x: Is a directory (os error 21)");
}

}  // namespace
}  // namespace qhv

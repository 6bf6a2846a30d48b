// libarchive adapter: the AppImage inside a tar.gz launcher package.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "qhv/base/result.hpp"
#include "targz.hpp"

namespace qhv::shell::detail {

namespace {

// The deleter lets every return below free the reader.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

constexpr std::string_view NOT_FOUND = "binary for the current target not found in the archive";
constexpr std::string_view UNREADABLE = "invalid updater binary format";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Reads entries in order and returns the first match. Only the gzip filter and the tar format are
// enabled, so other input fails as UNREADABLE.
std::expected<std::string, std::string> appimage_from_targz(std::string_view bytes,
                                                            std::uint64_t max_size) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) fatal_stop("libarchive: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(std::string(UNREADABLE));
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return std::unexpected(std::string(NOT_FOUND));
        // ARCHIVE_WARN still lets the entry be used; every other code fails.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(std::string(UNREADABLE));
        const char* name = archive_entry_pathname(entry);
        // Directories and links are skipped even when named ".AppImage".
        if (archive_entry_filetype(entry) != AE_IFREG || !name || !ends_with(name, ".AppImage"))
            continue;
        // The archive may announce any size; only what is read counts.
        std::string out;
        char buf[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0) return std::unexpected(std::string(UNREADABLE));
            if (n == 0) return out;
            // The check comes before appending, so out never grows past max_size. The message
            // rounds down: max_size >> 20 turns 200.5 MiB into 200.
            if (out.size() + static_cast<std::size_t>(n) > max_size)
                return std::unexpected("the launcher in the archive is larger than " +
                                       std::to_string(max_size >> 20) + " MiB");
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace qhv::shell::detail

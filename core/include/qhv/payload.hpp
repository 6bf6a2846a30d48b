// Payloads: fetching one stored payload into the staging folder, decoding it (raw or
// zstd), and verifying its SHA-256 digest and size against its FileEntry.
//
// Everything here blocks the calling thread; install_release runs it on its download
// threads. Payload bytes are untrusted: a payload is never held whole in memory, and no
// declared size is believed beyond the FileEntry's own figures. `stop`, when given, is
// polled by every transfer and copy loop; a stopped call fails with an error the caller
// is expected to drop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qhv/base/digest.hpp"
#include "qhv/error.hpp"
#include "qhv/format.hpp"
#include "qhv/source.hpp"

namespace qhv {

// Read buffer of a local release folder, per payload.
inline constexpr std::size_t FOLDER_COPY_CHUNK = 1024 * 1024;

// "blobs/{first two digest digits}/{digest}", with ".zst" when enc is "zstd".
std::string blob_path(const FileEntry& entry);

// Streams rel from the release source into dest (created or truncated, 0666 less umask).
// on_bytes gets the length of each piece right after it was written (0 for an empty HTTP
// chunk). Reading stops as soon as more than max_bytes have arrived; the piece that
// crossed the limit is not written and the count returned is then above max_bytes.
// Every HTTP status outside 2xx is Network "{rel}: HTTP {code} {reason}".
Result<std::uint64_t> fetch_to_file(const ReleaseSource& source, std::string_view rel,
                                    const std::filesystem::path& dest,
                                    const std::function<void(std::uint64_t)>& on_bytes,
                                    std::uint64_t max_bytes = UINT64_MAX,
                                    const std::atomic<bool>* stop = nullptr);

struct DecodedBlob {
    std::string sha256;      // 64 lower-case hex digits of the decoded bytes
    std::uint64_t size = 0;  // decoded bytes; above max_size when decoding was cut off
};

// Decodes part into decoded (created or truncated): zstd when enc is exactly "zstd", a
// plain copy otherwise. Decoding stops as soon as it has produced more than max_size
// bytes; the size returned is then above max_size and the digest means nothing.
// Removes no file.
Result<DecodedBlob> decode_blob(const std::filesystem::path& part,
                                const std::filesystem::path& decoded, std::string_view enc,
                                std::uint64_t max_size = UINT64_MAX,
                                const std::atomic<bool>* stop = nullptr);

// Makes sure staging/{sha256} holds the verified content of entry: a staged file of the
// right length is taken as it is; otherwise the payload is fetched to {sha256}.part,
// decoded to {sha256}.decoded and renamed into place once its digest and size match.
// Every piece written adds to `downloaded` and calls report.
Status download_blob(const Installer& installer, const std::filesystem::path& staging,
                     const FileEntry& entry, std::atomic<std::uint64_t>& downloaded,
                     const std::function<void()>& report, const std::atomic<bool>* stop = nullptr);

// A buffered writer over a file descriptor (not owned) that hashes exactly the bytes the
// file accepted, in order.
class HashingWriter {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    explicit HashingWriter(int fd);
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    std::expected<void, IoError> write_all(std::span<const char> bytes);
    std::expected<void, IoError> flush();
    // Bytes accepted by the file so far (buffered ones included).
    std::uint64_t count() const { return count_; }
    // The digest of every byte accepted; call once, after flush.
    std::string finish();

private:
    std::expected<std::size_t, IoError> write_some(std::span<const char> bytes);
    std::expected<void, IoError> write_through(std::span<const char> bytes);

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    Sha256 hasher_;
    std::uint64_t count_ = 0;
};

}  // namespace qhv

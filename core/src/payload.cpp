/*
 * Fetches release blobs from an HTTP server or a local folder into staging files, decodes them as
 * raw or zstd, and verifies the decoded bytes against the manifest's size and SHA-256.
 * download_blob drives the path. fetch_to_file writes the stored bytes to a ".part" file with a
 * byte limit, decode_blob streams that file through HashingWriter into a ".decoded" file, and only
 * a matching result is renamed to the digest name. A byte limit is enforced by returning a count
 * past the limit rather than an error, which download_blob turns into a verification failure. The
 * optional stop flag is checked in the folder and decode loops and passed to the HTTP client.
 */
#include "qhv/payload.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "qhv/base/files.hpp"
#include "qhv/base/zstd.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A null stop pointer means the work is never stopped.
bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

ReleaseError verification_failed(const FileEntry& entry) {
    return ReleaseError::check("downloaded content for " + entry.path + " failed verification");
}

ReleaseError corrupt(const fs::path& part, const std::string& why) {
    return ReleaseError::bad_data("corrupt download " + display_path(part) + ": " + why);
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Decoded output goes to the writer in pieces of this size.
constexpr std::size_t DECODE_CHUNK = 8192;

Result<std::uint64_t> fetch_http(const ReleaseSource::Http& src, std::string_view rel, int dest,
                                 const fs::path& dest_path,
                                 const std::function<void(std::uint64_t)>& on_bytes,
                                 std::uint64_t max_bytes, const std::atomic<bool>* stop) {
    const std::string url = src.base + "/" + std::string(rel);
    std::uint64_t total = 0;
    bool over = false;
    std::optional<IoError> write_error;
    auto got = src.client->get_streaming(
        url,
        [&](std::span<const char> chunk) {
            // Written as a subtraction so that total plus the chunk cannot overflow; total never
            // exceeds max_bytes here. On excess, the chunk is counted but not written, and the
            // transfer is cut off, so the returned total is past max_bytes.
            if (chunk.size() > max_bytes - total) {
                total += chunk.size();
                over = true;
                return false;
            }
            if (auto w = write_whole(dest, chunk); !w) {
                write_error = std::move(w.error());
                return false;
            }
            total += chunk.size();
            on_bytes(chunk.size());
            return true;
        },
        stop);
    // Over-limit is checked first, so it comes back as a size result even though the cut-off
    // transfer may also report a failure.
    if (over) return total;
    if (write_error) return std::unexpected(ReleaseError::file(dest_path, std::move(*write_error)));
    if (!got) return std::unexpected(ReleaseError::network(std::string(rel) + ": " + got.error()));
    // Any status outside 200 to 299 is an error, even if a body was written.
    if (*got < 200 || *got > 299)
        return std::unexpected(
            ReleaseError::network(std::string(rel) + ": HTTP " + http::status_text(*got)));
    return total;
}

Result<std::uint64_t> fetch_folder(const ReleaseSource::Folder& src, std::string_view rel, int dest,
                                   const fs::path& dest_path,
                                   const std::function<void(std::uint64_t)>& on_bytes,
                                   std::uint64_t max_bytes, const std::atomic<bool>* stop) {
    const fs::path path = join_rel_path(src.dir, rel);
    auto in = open_read(path);
    // A missing or unreadable source file counts as a network error, the same as a failed HTTP
    // request.
    if (!in)
        return std::unexpected(
            ReleaseError::network(display_path(path) + ": " + io_error_text(in.error())));
    std::vector<char> buf(FOLDER_COPY_CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        if (stopped(stop))
            return std::unexpected(ReleaseError::network(std::string(rel) + ": aborted"));
        auto n = read_some(in->get(), buf);
        if (!n) return std::unexpected(ReleaseError::file(path, std::move(n.error())));
        if (*n == 0) return total;
        // Example: with max_bytes 100, total 96 and a read of 8, it returns 104 without writing,
        // and download_blob then rejects the blob.
        if (*n > max_bytes - total) return total + *n;
        if (auto w = write_whole(dest, std::span(buf.data(), *n)); !w)
            return std::unexpected(ReleaseError::file(dest_path, std::move(w.error())));
        total += *n;
        on_bytes(*n);
    }
}

}  // namespace

std::string blob_path(const FileEntry& entry) {
    // The first two digest characters name the directory. A digest starting "ab" with zstd gives
    // "blobs/ab/<digest>.zst", and raw adds no suffix.
    return "blobs/" + entry.sha256.substr(0, 2) + "/" + entry.sha256 +
           (entry.enc == "zstd" ? ".zst" : "");
}

Result<std::uint64_t> fetch_to_file(const ReleaseSource& source, std::string_view rel,
                                    const fs::path& dest,
                                    const std::function<void(std::uint64_t)>& on_bytes,
                                    std::uint64_t max_bytes, const std::atomic<bool>* stop) {
    auto out = create_write(dest);
    if (!out) return std::unexpected(ReleaseError::file(dest, std::move(out.error())));
    auto total =
        std::visit(Overloaded{
                       [&](const ReleaseSource::Http& h) {
                           return fetch_http(h, rel, out->get(), dest, on_bytes, max_bytes, stop);
                       },
                       [&](const ReleaseSource::Folder& f) {
                           return fetch_folder(f, rel, out->get(), dest, on_bytes, max_bytes, stop);
                       },
                   },
                   source.where);
    if (!total) return total;
    // Writes go straight to the file, so closing is the flush.
    if (auto c = out->close(); !c)
        return std::unexpected(ReleaseError::file(dest, std::move(c.error())));
    return total;
}

Result<DecodedBlob> decode_blob(const fs::path& part, const fs::path& decoded, std::string_view enc,
                                std::uint64_t max_size, const std::atomic<bool>* stop) {
    auto in = open_read(part);
    if (!in) return std::unexpected(ReleaseError::file(part, std::move(in.error())));
    auto out = create_write(decoded);
    if (!out) return std::unexpected(ReleaseError::file(decoded, std::move(out.error())));
    HashingWriter writer(out->get());

    const auto aborted = [&] { return corrupt(part, "aborted"); };
    const auto read_failed = [&](const IoError& e) { return corrupt(part, io_error_text(e)); };
    std::uint64_t produced = 0;

    if (enc == "zstd") {
        auto dec = zstd::Decoder::create();
        // Only an allocation failure gets here; it ends the decode like a failed worker.
        if (!dec) return std::unexpected(ReleaseError::network("background task failed"));
        std::vector<char> inbuf(zstd::input_buffer_size());
        char outbuf[DECODE_CHUNK];
        bool frame_open = false;
        bool any_input = false;
        for (;;) {
            if (stopped(stop)) return std::unexpected(aborted());
            auto n = read_some(in->get(), inbuf);
            if (!n) return std::unexpected(read_failed(n.error()));
            if (*n == 0) break;
            any_input = true;
            std::span<const char> rest(inbuf.data(), *n);
            bool pending = false;  // the decoder may hold output that did not fit
            while (!rest.empty() || pending) {
                auto step = dec->decompress(rest, std::span<char>(outbuf, DECODE_CHUNK));
                if (!step) return std::unexpected(corrupt(part, step.error()));
                rest = rest.subspan(step->consumed);
                frame_open = !step->frame_done;
                // Output that exactly fills outbuf may mean the decoder holds more, so the loop
                // calls again even with no input left. For example, 20000 bytes from one chunk
                // arrive as 8192, 8192 and 3616, and pending turns false only after the last.
                pending = !step->frame_done && step->produced == DECODE_CHUNK;
                // Over the limit, decoding stops and returns an empty digest with a size past
                // max_size, so the caller's size check fails. Example: max_size 100, produced 90
                // and a step of 20 give size 110.
                if (step->produced > max_size - produced)
                    return DecodedBlob{{}, produced + step->produced};
                if (auto w = writer.write_all(std::span<const char>(outbuf, step->produced)); !w)
                    return std::unexpected(corrupt(part, io_error_text(w.error())));
                produced += step->produced;
            }
        }
        // At end of input, a frame still open or a file with no bytes at all is corrupt; a raw
        // file may be empty.
        if (frame_open || !any_input) return std::unexpected(corrupt(part, "incomplete frame"));
    } else {
        char buf[DECODE_CHUNK];
        for (;;) {
            if (stopped(stop)) return std::unexpected(aborted());
            auto n = read_some(in->get(), std::span<char>(buf, sizeof buf));
            if (!n) return std::unexpected(read_failed(n.error()));
            if (*n == 0) break;
            if (*n > max_size - produced) return DecodedBlob{{}, produced + *n};
            if (auto w = writer.write_all(std::span<const char>(buf, *n)); !w)
                return std::unexpected(corrupt(part, io_error_text(w.error())));
            produced += *n;
        }
    }
    in->reset();
    if (auto f = writer.flush(); !f)
        return std::unexpected(ReleaseError::file(decoded, std::move(f.error())));
    if (auto c = out->close(); !c)
        return std::unexpected(ReleaseError::file(decoded, std::move(c.error())));
    // The digest covers exactly the bytes passed to write_all, in order, whether they sat in the
    // buffer or were written directly.
    return DecodedBlob{writer.finish(), writer.count()};
}

Status download_blob(const Installer& installer, const fs::path& staging, const FileEntry& entry,
                     std::atomic<std::uint64_t>& downloaded, const std::function<void()>& report,
                     const std::atomic<bool>* stop) {
    const fs::path final_path = staging / entry.sha256;
    struct stat st {};
    // A digest-named file of the expected size from an earlier run is reused without fetching or
    // rehashing it. Its stored_size still goes into the progress count.
    if (::stat(final_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) == entry.size) {
        downloaded.fetch_add(entry.stored_size);
        report();
        return {};
    }

    const fs::path part = staging / (entry.sha256 + ".part");
    auto fetched = fetch_to_file(
        installer.source, blob_path(entry), part,
        [&](std::uint64_t n) {
            downloaded.fetch_add(n);
            report();
        },
        entry.stored_size, stop);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // A source that sends more than the manifest declares is not trusted any further.
    if (*fetched > entry.stored_size) {
        remove_quietly(part);
        return std::unexpected(verification_failed(entry));
    }

    const fs::path decoded = staging / (entry.sha256 + ".decoded");
    auto result = decode_blob(part, decoded, entry.enc, entry.size, stop);
    if (!result) return std::unexpected(std::move(result.error()));
    // The part file is removed only after decoding succeeds; after a decode error it stays in
    // staging.
    remove_quietly(part);
    if (result->sha256 != entry.sha256 || result->size != entry.size) {
        remove_quietly(decoded);
        return std::unexpected(verification_failed(entry));
    }
    // The rename within staging makes the digest-named file appear only after its size and digest
    // have matched.
    if (::rename(decoded.c_str(), final_path.c_str()) != 0)
        return std::unexpected(ReleaseError::file(final_path, IoError::from_errno(errno)));
    return {};
}

HashingWriter::HashingWriter(int fd) : fd_(fd), buf_(std::make_unique<char[]>(BUFFER_SIZE)) {}

std::expected<void, IoError> HashingWriter::write_through(std::span<const char> bytes) {
    return write_whole(fd_, bytes);
}

std::expected<std::size_t, IoError> HashingWriter::write_some(std::span<const char> bytes) {
    // Bytes that do not fit in the rest of the buffer force a flush first, so buffered data always
    // reaches the file before any newer bytes.
    if (bytes.size() > BUFFER_SIZE - used_) {
        if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
    }
    // A span at least BUFFER_SIZE long skips the buffer and goes out in one write, which may be
    // partial. The returned count tells write_all how much to hash and skip.
    if (bytes.size() >= BUFFER_SIZE) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        return static_cast<std::size_t>(n);
    }
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return bytes.size();
}

std::expected<void, IoError> HashingWriter::write_all(std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) {
            // EINTR from a direct write retries the rest of the span. A zero count is treated as a
            // failure, so the loop cannot spin without progress.
            if (n.error().os_code == EINTR) continue;
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        hasher_.update(bytes.data(), *n);
        count_ += *n;
        bytes = bytes.subspan(*n);
    }
    return {};
}

std::expected<void, IoError> HashingWriter::flush() {
    if (used_ == 0) return {};
    auto w = write_through(std::span<const char>(buf_.get(), used_));
    // used_ is reset even when the write fails, so a later flush does not write the same bytes
    // again.
    used_ = 0;
    return w;
}

// Returns the digest as lower-case hex, the form that manifests carry and that the entry checks
// require.
std::string HashingWriter::finish() { return hex_lower(hasher_.finish()); }

}  // namespace qhv

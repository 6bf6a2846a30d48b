// qhv-publish: builds a signed release tree from a folder of game files.
//
// Writes blobs/XX/SHA256[.zst], manifests/VERSION.json with its .sig, and then
// channels/CHANNEL.json, in that order, so a host that serves the output folder never
// points at an unfinished release. Files are hashed and compressed in parallel.
#include "publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qhv/base/digest.hpp"
#include "qhv/base/json.hpp"
#include "qhv/base/parallel.hpp"
#include "qhv/error.hpp"
#include "qhv/format.hpp"

namespace fs = std::filesystem;

namespace qhv::publish {
namespace {

// Read size for streaming each source file: 1 << 20 = 1048576 bytes, one buffer for each file
// being stored.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

constexpr const char* HELP =
    R"(Usage: qhv-publish --input DIR --out DIR --version VERSION --channel CHANNEL
                   --key KEY.pem [options]

Builds the signed release tree of DIR's files in the output folder:
  blobs/XX/SHA256[.zst]          one payload per distinct file content
  manifests/VERSION.json         the manifest, and VERSION.json.sig (Base64 signature)
  channels/CHANNEL.json          the channel pointer, written last
An existing output folder is added to: blobs are shared between versions, the manifest
and the pointer of this version and channel are replaced.

Required:
  --input DIR          folder whose regular files (at any depth) make the release
  --out DIR            output folder (the release host's base)
  --version VERSION    release version, one path segment (e.g. 1.2.0)
  --channel CHANNEL    channel name, ASCII letters, digits and '-' (e.g. stable-linux)
  --key KEY.pem        Ed25519 private key, as `openssl genpkey -algorithm ed25519` writes it

Options:
  --launch PATH        release path of the program that starts the game on linux
                       (without it the release has no launch entry)
  --enc auto|raw|zstd  payload encoding of every file (default auto: zstd when that
                       is smaller than the file, raw otherwise)
  --enc-file PATH=ENC  encoding of one file (release path), over --enc; repeatable
  --level N            zstd compression level (default 3)
  --threads N          files worked on at once (default: the number of CPUs)
  --product NAME       product name (default "Quorvalen Halvordine")
  --created-utc TEXT   creation time text (default: now, as 2024-01-31T12:00:00Z)
  --help               this text

Exit status: 0 published, 1 failed, 2 bad command line.
)";

// Auto compresses first; store_file then falls back to the plain bytes when the result is not
// smaller.
enum class Enc { Raw, Zstd, Auto };

// Exact, case-sensitive match: "Zstd" or "" gives nullopt, which callers turn into a usage error.
std::optional<Enc> parse_enc(std::string_view s) {
    if (s == "raw") return Enc::Raw;
    if (s == "zstd") return Enc::Zstd;
    if (s == "auto") return Enc::Auto;
    return std::nullopt;
}

// threads stays 0 until parse_args replaces it with the CPU count; an empty created_utc means
// now_utc() when the manifest is built; enc_files maps a release path to an encoding that
// overrides enc.
struct Options {
    fs::path input, out, key;
    std::string version, channel, product = "Quorvalen Halvordine", created_utc;
    std::optional<std::string> launch;
    Enc enc = Enc::Auto;
    std::map<std::string, Enc> enc_files;
    int level = 3;
    int threads = 0;
};

struct UsageError {
    std::string text;
};

// Takes only a whole decimal number within [lo, hi]: empty text, trailing characters ("3x"), a
// long overflow (errno set) and values outside the bounds all give the same message; e.g. --level
// 23 against -7..22 fails.
std::expected<int, UsageError> parse_int(std::string_view name, const std::string& v, int lo,
                                         int hi) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi)
        return std::unexpected(UsageError{std::string(name) + " wants a number from " +
                                          std::to_string(lo) + " to " + std::to_string(hi)});
    return static_cast<int>(n);
}

// nullopt: --help was asked for.
std::expected<std::optional<Options>, UsageError> parse_args(int argc, char** argv) {
    Options o;
    bool have_input = false, have_out = false, have_key = false;
    // --help or -h returns as soon as it is reached, but an error in an earlier argument is
    // returned first.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return std::optional<Options>{};
        static constexpr std::string_view KNOWN[] = {
            "--input",   "--out",         "--key", "--version",  "--channel", "--launch",
            "--product", "--created-utc", "--enc", "--enc-file", "--level",   "--threads"};
        // The option name is the text before any '=', so "--level=5" is checked as "--level"; a
        // bare word such as "foo" is an unknown option.
        const std::string name = arg.substr(0, arg.find('='));
        if (std::find(std::begin(KNOWN), std::end(KNOWN), name) == std::end(KNOWN))
            return std::unexpected(UsageError{"unknown option " + name});
        std::string value;
        // "--name=value" takes the text after the first '='; otherwise the next argument is taken
        // whole as the value even if it looks like an option, e.g. "--out --key" sets out to
        // "--key".
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return std::unexpected(UsageError{arg + " wants a value"});
        }
        // Repeating an option overwrites its earlier value; only --input, --out and --key record
        // that they were given.
        if (arg == "--input")
            o.input = value, have_input = true;
        else if (arg == "--out")
            o.out = value, have_out = true;
        else if (arg == "--key")
            o.key = value, have_key = true;
        else if (arg == "--version")
            o.version = value;
        else if (arg == "--channel")
            o.channel = value;
        else if (arg == "--launch")
            o.launch = value;
        else if (arg == "--product")
            o.product = value;
        else if (arg == "--created-utc")
            o.created_utc = value;
        else if (arg == "--enc") {
            auto e = parse_enc(value);
            if (!e) return std::unexpected(UsageError{"--enc wants auto, raw or zstd"});
            o.enc = *e;
        } else if (arg == "--enc-file") {
            // Splits at the last '=' so a path may itself contain '=': "a=b.bin=raw" gives path
            // "a=b.bin"; with no '=', e stays empty and the argument is refused.
            const auto eq = value.rfind('=');
            std::optional<Enc> e;
            if (eq != std::string::npos) e = parse_enc(std::string_view(value).substr(eq + 1));
            if (!e) return std::unexpected(UsageError{"--enc-file wants PATH=auto|raw|zstd"});
            o.enc_files[value.substr(0, eq)] = *e;
        } else if (arg == "--level") {
            auto n = parse_int(arg, value, -7, 22);
            if (!n) return std::unexpected(n.error());
            o.level = *n;
        } else if (arg == "--threads") {
            auto n = parse_int(arg, value, 1, 1024);
            if (!n) return std::unexpected(n.error());
            o.threads = *n;
        }
    }
    // version and channel count as missing when empty, so "--version=" fails here too.
    if (!have_input || !have_out || !have_key || o.version.empty() || o.channel.empty())
        return std::unexpected(
            UsageError{"--input, --out, --version, --channel and --key are required"});
    // hardware_concurrency may report 0, so at least one thread is used.
    if (o.threads == 0)
        o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::optional<Options>(std::move(o));
}

std::string errno_text(int e) { return io_error_text(IoError::from_errno(e)); }

// write may take fewer bytes than asked, so this loops until all n are written; EINTR restarts the
// call, and any other error is returned as text.
std::expected<void, std::string> write_all(int fd, const char* p, std::size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Owns one descriptor and closes it on destruction unless close() already took it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close() reports late write errors (full disk on some file systems).
    bool close() {
        // fd_ is cleared before closing, so the destructor never closes the descriptor a second
        // time, even when this close fails.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes a small file whole under a temporary name, then renames it into place.
std::expected<void, std::string> write_file_replacing(const fs::path& p, std::string_view bytes) {
    // The bytes go to p + ".tmp" in the same folder and are renamed over p, so a reader of p sees
    // either the old whole file or the new one.
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(p.parent_path().string() + ": " + errno_text(ec.value()));
    const fs::path tmp = p.string() + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(tmp.string() + ": " + errno_text(errno));
    if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w)
        return std::unexpected(tmp.string() + ": " + w.error());
    // close is checked before the rename, so a late write error leaves the previous file at p
    // untouched.
    if (!fd.close()) return std::unexpected(tmp.string() + ": " + errno_text(errno));
    fs::rename(tmp, p, ec);
    if (ec) return std::unexpected(p.string() + ": " + errno_text(ec.value()));
    return {};
}

// rel is the '/'-separated release path, src the file on disk, size the size seen when listing,
// and enc the encoding after --enc-file overrides are applied.
struct Job {
    std::string rel;
    fs::path src;
    std::uint64_t size = 0;
    Enc enc = Enc::Auto;
};

// sha256 is the lowercase hex digest of the plain bytes, enc is "raw" or "zstd", and stored_size
// is the byte count of the blob.
struct Stored {
    std::string sha256;
    std::string enc;
    std::uint64_t stored_size = 0;
};

// Hashes one file and writes its blob: one read of the source, streamed through SHA-256
// and (for zstd) the compressor into a temporary file, renamed once the digest is known.
std::expected<Stored, std::string> store_file(const Job& job, const fs::path& blobs,
                                              const fs::path& tmp, int level, int zstd_workers) {
    // Removes the partial temporary file before reporting, so a failed job leaves no half-written
    // output under the worker's name.
    auto fail = [&](const std::string& what) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return std::unexpected(what);
    };
    Fd in(::open(job.src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(job.src.string() + ": " + errno_text(errno));
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(tmp.string() + ": " + errno_text(errno));

    std::optional<ZstdCompressor> zstd;
    if (job.enc != Enc::Raw) {
        auto z = ZstdCompressor::create(level, zstd_workers, job.size);
        if (!z) return fail(job.src.string() + ": " + z.error());
        zstd.emplace(std::move(*z));
    }
    std::uint64_t written = 0;
    std::string write_error;
    // Counts every byte handed to it and keeps the write error text, so a failed feed or finish
    // can be blamed on the disk (tmp) rather than the source.
    const ZstdCompressor::Sink sink = [&](std::span<const char> bytes) {
        auto w = write_all(out.get(), bytes.data(), bytes.size());
        if (!w) write_error = w.error();
        written += bytes.size();
        return bool(w);
    };

    // The digest covers the file's own bytes, not what is stored, so a file gets the same hex name
    // whether it is stored raw or as zstd.
    Sha256 sha;
    std::vector<char> buf(CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(job.src.string() + ": " + errno_text(errno));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        sha.update(buf.data(), static_cast<std::size_t>(n));
        const std::span<const char> piece(buf.data(), static_cast<std::size_t>(n));
        if (zstd) {
            // When feed fails, a recorded write_error means the sink failed and the temporary file
            // is named; otherwise the compressor's error is reported against the source.
            if (auto r = zstd->feed(piece, sink); !r)
                return fail(write_error.empty() ? job.src.string() + ": " + r.error()
                                                : tmp.string() + ": " + write_error);
        } else if (!sink(piece)) {
            return fail(tmp.string() + ": " + write_error);
        }
    }
    // The manifest records the listed size, so a file that grew or shrank since listing (e.g.
    // listed at 100 bytes, read at 120) is refused.
    if (total != job.size) return fail(job.src.string() + ": changed while it was published");
    // finish writes out what the compressor still holds, and only after that is written final.
    if (zstd) {
        if (auto r = zstd->finish(sink); !r)
            return fail(write_error.empty() ? job.src.string() + ": " + r.error()
                                            : tmp.string() + ": " + write_error);
    }
    if (!out.close()) return fail(tmp.string() + ": " + errno_text(errno));

    Stored s;
    s.sha256 = hex_lower(sha.finish());
    s.enc = zstd ? "zstd" : "raw";
    s.stored_size = written;
    std::error_code ec;
    // Only Auto falls back to raw, and a tie counts as not paying: a 1000-byte file that
    // compresses to 1010 (or 1000) bytes is copied over tmp and stored raw with stored_size 1000.
    // A forced zstd file keeps its compressed form even when it is larger.
    if (job.enc == Enc::Auto && written >= job.size) {
        // Compression did not pay: store the file as it is.
        fs::copy_file(job.src, tmp, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(tmp.string() + ": " + errno_text(ec.value()));
        s.enc = "raw";
        s.stored_size = job.size;
    }
    // Blobs are grouped by the first two hex digits: a digest starting "ab12" is stored as
    // blobs/ab/ab12….zst, or without the suffix when raw; the rename overwrites a blob of the same
    // name.
    const fs::path dir = blobs / s.sha256.substr(0, 2);
    fs::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + errno_text(ec.value()));
    const fs::path blob = dir / (s.sha256 + (s.enc == "zstd" ? ".zst" : ""));
    fs::rename(tmp, blob, ec);
    if (ec) return fail(blob.string() + ": " + errno_text(ec.value()));
    return s;
}

// status() follows links, so a link to a regular file is published as that file, while folders,
// sockets and similar entries are skipped; every release path must pass check_rel_path, and the
// result is sorted by rel, which is the manifest's file order.
std::expected<std::vector<Job>, std::string> list_files(const Options& o) {
    std::vector<Job> jobs;
    std::error_code ec;
    fs::recursive_directory_iterator it(o.input, ec), end;
    if (ec) return std::unexpected(o.input.string() + ": " + errno_text(ec.value()));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(o.input.string() + ": " + errno_text(ec.value()));
        const fs::file_status st = it->status(ec);  // follows symbolic links
        if (ec) return std::unexpected(it->path().string() + ": " + errno_text(ec.value()));
        if (!fs::is_regular_file(st)) continue;
        Job j;
        j.src = it->path();
        // E.g. input "game" and file "game/data/a.pak" give "data/a.pak", with '/' as separator.
        j.rel = it->path().lexically_relative(o.input).generic_string();
        if (auto c = check_rel_path(j.rel); !c) return std::unexpected(error_text(c.error()));
        j.size = it->file_size(ec);
        if (ec) return std::unexpected(j.src.string() + ": " + errno_text(ec.value()));
        auto e = o.enc_files.find(j.rel);
        j.enc = e == o.enc_files.end() ? o.enc : e->second;
        jobs.push_back(std::move(j));
    }
    // An --enc-file path must exactly equal a listed release path, otherwise the run fails instead
    // of ignoring it.
    for (const auto& [rel, enc] : o.enc_files) {
        if (std::none_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.rel == rel; }))
            return std::unexpected("--enc-file names " + rel +
                                   ", which is not a file of the release");
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.rel < b.rel; });
    return jobs;
}

// UTC from gmtime_r in the form YYYY-MM-DDTHH:MM:SSZ, 20 characters, well within buf.
std::string now_utc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Steps run in this order: checks and key loading, listing, storing blobs in parallel, building
// and re-parsing the manifest, signing, then writing the manifest, its .sig and finally the
// channel pointer, so the pointer names only a manifest that is already in place.
std::expected<void, std::string> publish(const Options& o) {
    // Fail on the cheap checks before any file is read.
    if (o.channel.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos)
        return std::unexpected("bad channel name " + json::quoted(o.channel));
    // The version becomes a file name under manifests/, so it must pass check_rel_path and contain
    // no '/': "1.2.0" passes, "1.2/0" is refused.
    if (auto c = check_rel_path(o.version); !c || o.version.find('/') != std::string::npos)
        return std::unexpected("version " + json::quoted(o.version) + " is not one path segment");
    if (o.launch) {
        if (auto c = check_rel_path(*o.launch); !c) return std::unexpected(error_text(c.error()));
    }
    auto key = SigningKey::load(o.key);
    if (!key) return std::unexpected(key.error());
    auto listed = list_files(o);
    if (!listed) return std::unexpected(listed.error());
    const std::vector<Job>& jobs = *listed;

    const fs::path blobs = o.out / "blobs";
    // The temporary folder sits inside the output folder, so renames into blobs/ stay on one file
    // system.
    const fs::path tmp_dir = o.out / ".publish-tmp";
    std::error_code ec;
    fs::create_directories(tmp_dir, ec);
    if (ec) return std::unexpected(tmp_dir.string() + ": " + errno_text(ec.value()));

    // Largest first, so one big file does not start last and hold up the end.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // stable_sort keeps release-path order among files of equal size; order only picks which job
    // runs next, while stored stays indexed like jobs.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
    // No more threads than files, and at least one: 3 files with --threads 16 gives 3.
    const int threads = std::min<int>(o.threads, std::max<std::size_t>(1, jobs.size()));
    // Few files and many CPUs: let zstd split each file between workers.
    const int zstd_workers = std::max(1, o.threads / std::max(1, static_cast<int>(jobs.size())));

    std::vector<Stored> stored(jobs.size());
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::mutex error_mutex;
    std::string first_error;
    // Each worker takes its own number and so its own part-N temporary file, which no other worker
    // touches.
    std::atomic<int> ids = 0;
    auto worker = [&] {
        const fs::path tmp = tmp_dir / ("part-" + std::to_string(ids.fetch_add(1)));
        for (;;) {
            // next hands out positions in order; a worker stops once positions run out or another
            // worker has failed, while jobs already started run to their end.
            const std::size_t k = next.fetch_add(1);
            if (k >= order.size() || failed) return;
            const std::size_t i = order[k];
            auto s = store_file(jobs[i], blobs, tmp, o.level, zstd_workers);
            if (!s) {
                std::lock_guard lock(error_mutex);
                // exchange lets only the first failing worker set first_error; later failures
                // leave it as it is.
                if (!failed.exchange(true)) first_error = s.error();
                return;
            }
            // Each index i is taken by exactly one worker, so these writes need no lock.
            stored[i] = std::move(*s);
        }
    };
    Workers(static_cast<std::size_t>(threads), worker).join(Workers::CallerHelps::IfNoneStarted);
    // The temporary folder is removed on success and on failure alike; blobs already renamed into
    // blobs/ stay.
    fs::remove_all(tmp_dir, ec);
    // On failure no manifest, signature or pointer is written.
    if (failed) return std::unexpected(first_error);

    std::uint64_t total_size = 0, total_stored = 0;
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("format").number(std::uint64_t{RELEASE_FORMAT});
    w.key("product").string(o.product);
    w.key("version").string(o.version);
    w.key("channel").string(o.channel);
    w.key("created_utc").string(o.created_utc.empty() ? now_utc() : o.created_utc);
    w.key("launch").begin_object();
    // Without --launch the manifest still has an empty "launch" object.
    if (o.launch) w.key(PLATFORM).string(*o.launch);
    w.end_object();
    for (const Job& j : jobs) total_size += j.size;
    w.key("total_size").number(total_size);
    w.key("files").begin_array();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        w.begin_object();
        w.key("path").string(jobs[i].rel);
        w.key("size").number(jobs[i].size);
        w.key("sha256").string(stored[i].sha256);
        w.key("enc").string(stored[i].enc);
        w.key("stored_size").number(stored[i].stored_size);
        w.end_object();
        total_stored += stored[i].stored_size;
    }
    w.end_array();
    w.end_object();
    // These exact bytes, trailing newline included, are parsed, signed, written and hashed for the
    // pointer.
    std::string manifest = w.take() + "\n";
    // What the launcher would refuse is not published.
    if (auto m = parse_manifest(manifest); !m) return std::unexpected(error_text(m.error()));

    auto sig = key->sign_base64(manifest);
    if (!sig) return std::unexpected(sig.error());
    const std::string manifest_rel = "manifests/" + o.version + ".json";
    // The manifest is written before its signature, and both before the channel pointer.
    if (auto r = write_file_replacing(o.out / "manifests" / (o.version + ".json"), manifest); !r)
        return r;
    if (auto r = write_file_replacing(o.out / "manifests" / (o.version + ".json.sig"), *sig + "\n");
        !r)
        return r;

    json::Writer p(json::Writer::Style::Pretty);
    p.begin_object();
    p.key("format").number(std::uint64_t{RELEASE_FORMAT});
    p.key("channel").string(o.channel);
    p.key("version").string(o.version);
    p.key("manifest").string(manifest_rel);
    // The digest of the same bytes written above ties the pointer to exactly this manifest.
    p.key("manifest_sha256").string(sha256_hex(manifest));
    p.end_object();
    if (auto r = write_file_replacing(o.out / "channels" / (o.channel + ".json"), p.take() + "\n");
        !r)
        return r;

    // total_size sums the plain sizes; total_stored sums stored_size per file, so two files
    // sharing one blob are counted twice.
    std::cout << "published " << o.version << " on " << o.channel << ": " << jobs.size()
              << " files, " << total_size << " bytes, " << total_stored << " bytes stored\n";
    return {};
}

}  // namespace
}  // namespace qhv::publish

// Exit status is 2 for a bad command line, 0 after printing help to standard output, 1 when
// publishing fails, and 0 when it succeeds.
int main(int argc, char** argv) {
    using namespace qhv::publish;
    auto opts = parse_args(argc, argv);
    if (!opts) {
        std::cerr << "qhv-publish: " << opts.error().text << "\nTry qhv-publish --help.\n";
        return 2;
    }
    if (!*opts) {
        std::cout << HELP;
        return 0;
    }
    if (auto r = publish(**opts); !r) {
        std::cerr << "qhv-publish: " << r.error() << "\n";
        return 1;
    }
    return 0;
}

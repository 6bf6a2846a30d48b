/*
 * Decodes release manifests and channel pointers from JSON and checks that a manifest is safe to
 * install. Each record is described by a fixed field table. The record decoder calls back with a
 * field's index in that table, and a switch stores the value into the matching member, so table
 * order and switch cases must agree. parse_manifest decodes first, then rejects a wrong format,
 * unsafe paths, paths that repeat when case is ignored, malformed digests, unknown encodings and
 * unsafe launch targets. check_rel_path and join_rel_path together let a vetted relative path be
 * placed under a local root.
 */
#include "qhv/format.hpp"

#include <array>
#include <unordered_map>

#include "manifest_reader.hpp"
#include "qhv/base/json.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv {

namespace {

using json::FieldSpec;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using JStatus = json::Status;

// The index passed to read_file_entry's record callback is the position in this table: 0 path, 1
// size, 2 sha256, 3 enc, 4 stored_size.
constexpr std::array<FieldSpec, 5> FILE_ENTRY_FIELDS{{
    {"path"},
    {"size"},
    {"sha256"},
    {"enc"},
    {"stored_size"},
}};
constexpr RecordSpec FILE_ENTRY{"FileEntry", FILE_ENTRY_FIELDS};

// Only launch carries Presence::Default; the other fields keep FieldSpec's default presence. Index
// 7, files, falls to the default case of read_manifest's switch.
constexpr std::array<FieldSpec, 8> MANIFEST_FIELDS{{
    {"format"},
    {"product"},
    {"version"},
    {"channel"},
    {"created_utc"},
    {"launch", Presence::Default},
    {"total_size"},
    {"files"},
}};
constexpr RecordSpec MANIFEST{"Manifest", MANIFEST_FIELDS};

constexpr std::array<FieldSpec, 5> POINTER_FIELDS{{
    {"format"},
    {"channel"},
    {"version"},
    {"manifest"},
    {"manifest_sha256"},
}};
constexpr RecordSpec POINTER{"ChannelPointer", POINTER_FIELDS};

// Clears first so the map holds only what the object decodes to. A key repeated in the document is
// stored with insert_or_assign, so its later value replaces the earlier one.
JStatus read_launch(Reader& r, std::map<std::string, std::string>& launch) {
    launch.clear();
    return json::read_map(r, [&](Reader& r2, std::string&& key) -> JStatus {
        std::string value;
        if (auto s = json::read_string(r2, value); !s) return s;
        launch.insert_or_assign(std::move(key), std::move(value));
        return {};
    });
}

bool is_lower_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    // Without a branch per digit, which the compiler turns into vector code: large manifests
    // check hundreds of thousands.
    unsigned bad = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        // Each difference is cast back to unsigned char, so characters below the range wrap to
        // large values, and a byte is bad only if it is neither a digit nor a to f. Trace: 'A'
        // gives 17 from '0' and 224 from 'a', so both tests are true and bad is set; 'f' gives 5
        // from 'a', which is not above 5.
        bad |= static_cast<unsigned>(static_cast<unsigned char>(u - '0') > 9) &
               static_cast<unsigned>(static_cast<unsigned char>(u - 'a') > 5);
    }
    return bad == 0;
}

}  // namespace

namespace manifest_reader {

JStatus read_file_entry(Reader& r, FileEntry& e) {
    // Most entries are objects with the fields in order and plain values: taken directly,
    // several times faster than the record decoder, which reads the rest.
    const std::size_t start = r.index();
    if (json::take_char(r, '{') && json::take_key(r, "path") &&
        json::take_plain_string(r, e.path) && json::take_char(r, ',') &&
        json::take_key(r, "size") && json::take_plain_u64(r, e.size) && json::take_char(r, ',') &&
        json::take_key(r, "sha256") && json::take_plain_string(r, e.sha256) &&
        json::take_char(r, ',') && json::take_key(r, "enc") && json::take_plain_string(r, e.enc) &&
        json::take_char(r, ',') && json::take_key(r, "stored_size") &&
        json::take_plain_u64(r, e.stored_size) && json::take_char(r, '}'))
        return {};
    // If any fast step fails, the reader rewinds to the entry's start and the full decoder reads
    // the entry again from scratch. Fields the fast path already set are overwritten, so any entry
    // it cannot take still decodes fully.
    r.move_to(r.doc(), start);
    return json::read_record(r, FILE_ENTRY, [&](Reader& r2, std::size_t i) -> JStatus {
        switch (i) {
            case 0:
                return json::read_string(r2, e.path);
            case 1:
                return json::read_u64(r2, e.size);
            case 2:
                return json::read_string(r2, e.sha256);
            case 3:
                return json::read_string(r2, e.enc);
            default:
                return json::read_u64(r2, e.stored_size);
        }
    });
}

JStatus read_manifest(Reader& r, Manifest& m,
                      const std::function<JStatus(Reader&)>& read_file_element) {
    return json::read_record(r, MANIFEST, [&](Reader& r2, std::size_t i) -> JStatus {
        switch (i) {
            case 0:
                return json::read_u32(r2, m.format);
            case 1:
                return json::read_string(r2, m.product);
            case 2:
                return json::read_string(r2, m.version);
            case 3:
                return json::read_string(r2, m.channel);
            case 4:
                return json::read_string(r2, m.created_utc);
            case 5:
                return read_launch(r2, m.launch);
            case 6:
                return json::read_u64(r2, m.total_size);
            default:
                // Each element of files goes to the caller's callback rather than into m.files, so
                // the caller decides whether entries are kept.
                return json::read_seq(r2, read_file_element);
        }
    });
}

bool entry_well_formed(const FileEntry& e) {
    return check_rel_path(e.path) && is_lower_hex_digest(e.sha256) &&
           (e.enc == "raw" || e.enc == "zstd");
}

bool header_well_formed(const Manifest& m) {
    // Launch values are checked as relative paths but their keys are not. A plain false does not
    // say which check failed, unlike parse_manifest's error messages.
    if (m.format != RELEASE_FORMAT) return false;
    for (const auto& [key, value] : m.launch)
        if (!check_rel_path(value)) return false;
    return true;
}

}  // namespace manifest_reader

std::expected<ChannelPointer, std::string> decode_channel_pointer(std::string_view bytes) {
    ChannelPointer p;
    auto res = json::decode_document(bytes, [&](Reader& r) {
        return json::read_record(r, POINTER, [&](Reader& r2, std::size_t i) -> JStatus {
            switch (i) {
                case 0:
                    return json::read_u32(r2, p.format);
                case 1:
                    return json::read_string(r2, p.channel);
                case 2:
                    return json::read_string(r2, p.version);
                case 3:
                    return json::read_string(r2, p.manifest);
                default:
                    return json::read_string(r2, p.manifest_sha256);
            }
        });
    });
    if (!res) return std::unexpected(std::move(res.error()));
    return p;
}

Result<Manifest> parse_manifest(std::string_view bytes) {
    Manifest m;
    auto res = json::decode_document(bytes, [&](Reader& r) {
        // Each element appends an empty entry and then decodes into it. An element that fails
        // leaves a partly filled last entry, which is dropped along with m when decoding fails.
        return manifest_reader::read_manifest(r, m, [&m](Reader& r2) {
            m.files.emplace_back();
            return manifest_reader::read_file_entry(r2, m.files.back());
        });
    });
    if (!res) return std::unexpected(ReleaseError::bad_data(std::move(res.error())));
    if (m.format != RELEASE_FORMAT)
        return std::unexpected(
            ReleaseError::bad_data("unsupported manifest format " + std::to_string(m.format)));
    // Lower-cased paths are remembered by hash and entry index, not as texts: a release of
    // many files would otherwise hold every path twice. A hash met again is confirmed.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    seen.reserve(m.files.size());
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const FileEntry& f = m.files[i];
        if (auto s = check_rel_path(f.path); !s) return std::unexpected(s.error());
        const std::string lower = unicode::to_lower_full(f.path);
        const std::size_t h = std::hash<std::string>{}(lower);
        // Only entries whose lower-cased paths hash equally are compared again as text. For
        // example, "Bin/App" followed by "bin/app" both lower to "bin/app" and hash equally, so
        // the second is rejected. The path check runs before this test, so an unsafe path is
        // reported as unsafe rather than as a duplicate.
        auto [first, last] = seen.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (unicode::to_lower_full(m.files[it->second].path) == lower)
                return std::unexpected(
                    ReleaseError::bad_data("duplicate path (ignoring case): " + f.path));
        seen.emplace(h, i);
        if (!is_lower_hex_digest(f.sha256))
            return std::unexpected(ReleaseError::bad_data("bad sha256 for " + f.path));
        if (f.enc != "raw" && f.enc != "zstd")
            return std::unexpected(ReleaseError::bad_data("unknown encoding " +
                                                          json::quoted(f.enc) + " for " + f.path));
    }
    // Launch targets must pass the same path check as file entries, but they are not required to
    // name one of the listed files.
    for (const auto& [key, value] : m.launch)
        if (auto s = check_rel_path(value); !s) return std::unexpected(s.error());
    return m;
}

Status check_rel_path(std::string_view rel) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(ReleaseError::bad_data("unsafe path " + json::quoted(rel) + ": " +
                                                      std::string(reason)));
    };
    // Example results: "a/b" passes; "" fails as empty; "a\\b" fails for the backslash; "/a" and
    // "C:x" fail as absolute; "a//b", "a/" and "a/./b" fail on an empty or dot segment.
    if (rel.empty()) return fail("empty");
    if (rel.find('\\') != std::string_view::npos) return fail("backslash");
    const bool drive = rel.size() >= 2 &&
                       ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')) &&
                       rel[1] == ':';
    if (rel.front() == '/' || drive) return fail("absolute");
    std::size_t start = 0;
    for (;;) {
        // Segments are the spans between slashes, including the span after the last slash, so a
        // trailing slash yields an empty final segment.
        const std::size_t slash = rel.find('/', start);
        const std::string_view seg = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return fail("empty, '.' or '..' segment");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

std::filesystem::path join_rel_path(const std::filesystem::path& root, std::string_view rel) {
    // Builds the native string directly and adds a slash before each segment only when out is
    // non-empty and does not already end in one. Root "/srv/app" with "bin/tool" gives
    // "/srv/app/bin/tool", root "/" gives "/bin/tool", and an empty root gives "bin/tool".
    std::string out = root.native();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view seg = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::filesystem::path(std::move(out));
}

std::optional<std::string> launch_entry(const Manifest& m) {
    // PLATFORM is the key looked up, so a manifest with no entry for this platform yields nullopt
    // rather than an error.
    auto it = m.launch.find(std::string(PLATFORM));
    if (it == m.launch.end()) return std::nullopt;
    return it->second;
}

}  // namespace qhv

// The self-updater's settings, its check against the update document, and the download.
#include "qhv/shell/updater.hpp"

#include <cctype>
#include <map>

#include "qhv/base/json.hpp"
#include "qhv/base/result.hpp"

namespace qhv::shell {

namespace {

using json::Reader;
using JStatus = json::Status;

// Returned by create as soon as any one endpoint fails is_https, so a single plain-http address
// refuses the whole settings.
constexpr std::string_view HTTPS_ONLY =
    "The configured updater endpoint must use a secure protocol like `https`.";
// check returns this when no endpoint gives a usable answer: every endpoint answered outside 2xx,
// or the endpoint list was empty and the loop never ran.
constexpr std::string_view NO_RELEASE_JSON = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view NO_URL = "the `url` field was not set on the updater response";
constexpr std::string_view NO_SIGNATURE =
    "the `signature` field was not set on the updater response";

// The document is small; a body past this is not one.
constexpr std::size_t MAX_DOCUMENT_SIZE = 4 << 20;

// The download address and its signature for one platform, taken either from the `platforms` map
// or from the document's top-level `url` and `signature`.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The parsed update document; `pub_date` is validated while reading but not kept.
struct Document {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Both fields are required. The reader in create picks the destination by position in this array
// (1 is `pubkey`, anything else `endpoints`), so reordering it means changing that reader too.
constexpr json::FieldSpec SETTINGS_FIELDS[] = {{"endpoints"}, {"pubkey"}};
constexpr json::RecordSpec SETTINGS{"UpdaterSettings", SETTINGS_FIELDS};

// Only `version` is required. read_document's switch follows this order exactly, case 0 through
// the default for `signature`.
constexpr json::FieldSpec DOCUMENT_FIELDS[] = {
    {"version"},
    {"notes", json::Presence::Optional},
    {"pub_date", json::Presence::Optional},
    {"platforms", json::Presence::Optional},
    {"url", json::Presence::Optional},
    {"signature", json::Presence::Optional},
};
constexpr json::RecordSpec DOCUMENT{"RemoteRelease", DOCUMENT_FIELDS};

constexpr json::FieldSpec ENTRY_FIELDS[] = {{"url"}, {"signature"}};
constexpr json::RecordSpec ENTRY{"PlatformEntry", ENTRY_FIELDS};

// Strips every leading 'v', not just one: "vv1.2.0" becomes "1.2.0". An empty or all-'v' string
// becomes empty and is left for SemVer::parse to reject.
std::string_view without_leading_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

bool is_https(std::string_view url) {
    constexpr std::string_view SCHEME = "https:";
    if (url.size() < SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) return false;
    return true;
}

// Reads exactly n decimal digits starting at `at` into `out`, failing if they run past the end or
// any is not a digit. For "12:34", at 3 and n 2 give 34. `out` may hold a partial value after a
// failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// RFC 3339 section 5.6 date-time, with the calendar's day limits.
bool is_rfc3339(std::string_view s) {
    // The four-digit year is read before the length test, and the length of at least 20 (the
    // shortest form, seconds followed by 'Z') is what makes indexing up to s[19] below stay in
    // bounds.
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return false;
    // Gregorian rule: every fourth year is leap, except years divisible by 100 that are not
    // divisible by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February's limit rises from 28 to 29 only in a leap year. A second of 60 is accepted on any
    // day, not only on days that really had a leap second.
    if (month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 60)  // 60: a leap second
        return false;
    // Index 19 is just past the seconds. An optional fraction must hold at least one digit, so
    // "…:SS.Z" fails.
    std::size_t i = 19;
    if (s[i] == '.') {
        const std::size_t first = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == first) return false;
    }
    // An offset is mandatory, so a string that ends right after the seconds or fraction is
    // refused.
    if (i == s.size()) return false;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
    // A numeric offset must be exactly the six characters "+HH:MM" or "-HH:MM" and end the string.
    // Hours above 23 and minutes above 59 fail.
    int off_hour, off_minute;
    return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2, off_hour) &&
           s[i + 3] == ':' && digits(s, i + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

// Index 0 fills `url` and 1 fills `signature`, matching ENTRY_FIELDS. Both are required there.
JStatus read_entry(Reader& r, PlatformEntry& e) {
    return json::read_record(r, ENTRY, [&](Reader& r2, std::size_t i) -> JStatus {
        return json::read_string(r2, i == 0 ? e.url : e.signature);
    });
}

// Every key in the object is read, not just the known platforms. A repeated key keeps the later
// entry because of insert_or_assign, and one malformed entry fails the whole map.
JStatus read_platforms(Reader& r, std::map<std::string, PlatformEntry>& out) {
    return json::read_map(r, [&](Reader& r2, std::string&& key) -> JStatus {
        PlatformEntry e;
        if (auto s = read_entry(r2, e); !s) return s;
        out.insert_or_assign(std::move(key), std::move(e));
        return {};
    });
}

JStatus read_document(Reader& r, Document& d) {
    return json::read_record(r, DOCUMENT, [&](Reader& r2, std::size_t i) -> JStatus {
        switch (i) {
            case 0: {
                std::string text;
                if (auto s = json::read_string(r2, text); !s) return s;
                // The remote version may carry leading 'v's, unlike the running version in create.
                // A parse failure is reported at the reader's current position.
                auto version = SemVer::parse(without_leading_v(text));
                if (!version) return std::unexpected(r2.error_here(std::move(version.error())));
                d.version = std::move(*version);
                return {};
            }
            case 1:
                return json::read_optional(r2, d.notes, json::read_string);
            // `pub_date` is only checked: a present but malformed value fails the whole document,
            // while a valid one is thrown away.
            case 2: {
                std::optional<std::string> date;
                if (auto s = json::read_optional(r2, date, json::read_string); !s) return s;
                if (date && !is_rfc3339(*date))
                    return std::unexpected(
                        r2.error_here("invalid value for `pub_date`: " + std::move(*date)));
                return {};
            }
            case 3:
                return json::read_optional(r2, d.platforms, read_platforms);
            case 4:
                return json::read_optional(r2, d.url, json::read_string);
            default:
                return json::read_optional(r2, d.signature, json::read_string);
        }
    });
}

// Exact multiples of a MiB print as MiB and anything else in bytes: 4 << 20 gives "4 MiB" and 1000
// gives "1000 bytes". Zero gives "0 MiB".
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Renders PLATFORM_KEYS as a quoted, comma-separated list such as ["a", "b"] for the error
// message, or "[]" when there are none.
std::string fallback_list() {
    std::string out = "[";
    for (std::size_t i = 0; i < PLATFORM_KEYS.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + std::string(PLATFORM_KEYS[i]) + "\"";
    }
    return out + "]";
}

// When `platforms` is present, the first key of PLATFORM_KEYS, in that order, that is found wins,
// and the top-level url/signature are ignored even if set. Without `platforms`, both top-level
// fields are needed, and a missing `url` is reported before a missing `signature`. The found
// values are moved out of `d`.
std::expected<PlatformEntry, std::string> pick_entry(Document& d) {
    if (d.platforms) {
        for (auto key : PLATFORM_KEYS)
            if (auto it = d.platforms->find(std::string(key)); it != d.platforms->end())
                return std::move(it->second);
        return std::unexpected("None of the fallback platforms `" + fallback_list() +
                               "` were found in the response `platforms` object");
    }
    if (!d.url) return std::unexpected(std::string(NO_URL));
    if (!d.signature) return std::unexpected(std::string(NO_SIGNATURE));
    return PlatformEntry{std::move(*d.url), std::move(*d.signature)};
}

}  // namespace

// Parses the settings, requires every endpoint to be https, parses the running version, then
// builds the two HTTP settings. Endpoints keep their listed order, which check follows. An empty
// list is not refused here.
std::expected<Updater, std::string> Updater::create(std::string_view settings_json,
                                                    std::string_view running_version,
                                                    std::filesystem::path target) {
    Updater u;
    // emplace_back adds the element before its string is read, so a failed read leaves a partial
    // entry. The whole Updater is discarded in that case.
    auto read = json::decode_document(settings_json, [&](Reader& r) -> JStatus {
        return json::read_record(r, SETTINGS, [&](Reader& r2, std::size_t i) -> JStatus {
            if (i == 1) return json::read_string(r2, u.pubkey_);
            return json::read_seq(r2, [&](Reader& r3) -> JStatus {
                return json::read_string(r3, u.endpoints_.emplace_back());
            });
        });
    });
    if (!read) return std::unexpected("invalid updater settings: " + read.error());
    for (const auto& endpoint : u.endpoints_)
        if (!is_https(endpoint)) return std::unexpected(std::string(HTTPS_ONLY));
    // Parsed as given: unlike the remote version, no leading 'v' is stripped.
    auto running = SemVer::parse(running_version);
    if (!running) return std::unexpected(std::move(running.error()));
    u.running_ = std::move(*running);
    u.target_ = std::move(target);

    // The system's roots; a stalled server fails the request instead of holding it forever.
    // Both requests stay on https: a redirect elsewhere would let the network choose the
    // offer.
    http::Settings base;
    base.user_agent = "qhv-updater/" + u.running_.to_string();
    base.builtin_roots_only = false;
    base.https_redirects_only = true;
    base.connect_timeout = std::chrono::seconds(30);
    base.idle_timeout = std::chrono::seconds(60);
    // The check and download settings are copies of `base` that differ only in the Accept type.
    u.check_settings_ = base;
    u.check_settings_.accept = "application/json";
    u.download_settings_ = base;
    u.download_settings_.accept = "application/octet-stream";
    return u;
}

// Endpoints are tried in order, but only a non-2xx, non-204 status moves on to the next one. A
// transport error, an unreadable document or a missing platform entry ends the check with an
// error. Failing to create the client stops the process through fatal_stop rather than returning.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
    auto client = http::Client::create(check_settings_);
    if (!client) fatal_stop("updater: " + client.error());
    for (const auto& endpoint : endpoints_) {
        auto got = (*client)->get(endpoint, MAX_DOCUMENT_SIZE);
        if (!got) return std::unexpected(std::move(got.error()));
        // Tested before the 2xx range, because 204 lies inside it and has no document to parse.
        if (got->status == 204) return std::nullopt;
        if (got->status < 200 || got->status > 299) continue;  // the next endpoint, if any

        Document doc;
        auto read =
            json::decode_document(got->body, [&](Reader& r) { return read_document(r, doc); });
        if (!read) return std::unexpected(std::move(read.error()));
        // Looked up before the versions are compared: a document without this platform
        // fails even when it offers nothing newer.
        auto entry = pick_entry(doc);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // Only a strictly newer version makes an offer. An equal or older one means no update.
        if (compare_with_build(doc.version, running_) != std::strong_ordering::greater)
            return std::nullopt;
        // The offer carries everything download_and_install needs, so the Updater does not have to
        // outlive the check.
        return UpdateOffer{doc.version.to_string(),
                           std::move(doc.notes),
                           std::move(entry->url),
                           std::move(entry->signature),
                           pubkey_,
                           target_,
                           download_settings_,
                           MAX_PACKAGE_SIZE};
    }
    return std::unexpected(std::string(NO_RELEASE_JSON));
}

// Streams the whole package into memory under max_package_size. on_downloaded runs once the body
// is complete and before verification, and the package is installed only after verify_package
// succeeds.
std::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                      const ChunkFn& on_chunk,
                                                      const std::function<void()>& on_downloaded) {
    auto client = http::Client::create(offer.download);
    if (!client) fatal_stop("updater: " + client.error());
    std::string package;
    std::optional<std::uint64_t> total;
    bool too_large = false;
    auto status = (*client)->get_streaming(
        offer.url,
        [&](std::span<const char> piece) {
            // Written as a subtraction so the sum cannot overflow. Each accepted piece keeps
            // package.size() at or below the cap, so the difference never wraps. With a cap of 10,
            // 8 held and a 3-byte piece, 3 > 2 stops the transfer.
            if (piece.size() > offer.max_package_size - package.size()) {
                too_large = true;
                return false;
            }
            package.append(piece.data(), piece.size());
            // `total` is the declared Content-Length and is nullopt when the server sent none.
            if (on_chunk) on_chunk(piece.size(), total);
            return true;
        },
        nullptr,
        [&](const http::Client::Head& head) {
            // A declared length above the cap refuses the body before any of it is kept.
            total = head.content_length;
            if (total && *total > offer.max_package_size) {
                too_large = true;
                return false;
            }
            // The reservation is bounded by the cap checked just above.
            if (total) package.reserve(static_cast<std::size_t>(*total));
            return true;
        });
    // Checked before `status`, so the size message is reported instead of whatever result the
    // request aborted by a false return gives.
    if (too_large)
        return std::unexpected("the launcher package is larger than " +
                               size_text(offer.max_package_size));
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status < 200 || *status > 299)
        return std::unexpected("Download request failed with status: " +
                               http::status_text(*status));
    if (on_downloaded) on_downloaded();
    QHV_TRY(verify_package(package, offer.signature, offer.pubkey, offer.version));
    return install_appimage(package, offer.target, temp_roots_for(offer.target));
}

}  // namespace qhv::shell

/*
 * Fetches and authenticates a release from either an HTTP(S) base address or a local folder.
 * source_from_base picks the kind once, and fetch_file dispatches on it, turning a missing file
 * into NotFound for both kinds and other failures into network errors. fetch_release runs its
 * steps in a fixed order: the channel pointer, then manifest bytes checked against the pointer's
 * SHA-256, then the detached signature, and only then parsing and cross-checking channel, version
 * and platform.
 */
#include "qhv/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qhv/base/digest.hpp"
#include "qhv/base/json.hpp"
#include "qhv/signature.hpp"

namespace qhv {

namespace {

constexpr std::string_view FILE_SCHEME = "file://";

// Each HTTP source gets its own client built from the release settings; a creation failure goes to
// fatal_stop instead of becoming an error result.
std::shared_ptr<http::Client> release_client() {
    auto client = http::Client::create(http::release_settings());
    // Depends on no input: only a broken libcurl or memory exhaustion gets here.
    if (!client) fatal_stop("http client: " + client.error());
    return std::move(*client);
}

Result<std::string> fetch_http(const ReleaseSource::Http& src, std::string_view rel,
                               std::size_t max_bytes) {
    const std::string url = src.base + "/" + std::string(rel);
    auto r = src.client->get(url, max_bytes);
    if (!r) return std::unexpected(ReleaseError::network(std::string(rel) + ": " + r.error()));
    // 404 becomes NotFound so callers can tell "absent" from "unreachable"; any other status
    // outside 200–299, such as 301 or 500, is a network error.
    if (r->status == 404) return std::unexpected(ReleaseError::not_found(std::string(rel)));
    if (r->status < 200 || r->status > 299)
        return std::unexpected(
            ReleaseError::network(std::string(rel) + ": HTTP " + http::status_text(r->status)));
    return std::move(r->body);
}

Result<std::string> fetch_folder(const ReleaseSource::Folder& src, std::string_view rel,
                                 std::size_t max_bytes) {
    const std::filesystem::path path = join_rel_path(src.dir, rel);
    auto bytes = read_file(path, {.max_bytes = max_bytes});
    if (!bytes) {
        // Only ENOENT counts as NotFound; every other read failure is reported as a network error
        // that names the path.
        if (bytes.error().os_code == ENOENT)
            return std::unexpected(ReleaseError::not_found(std::string(rel)));
        return std::unexpected(
            ReleaseError::network(display_path(path) + ": " + io_error_text(bytes.error())));
    }
    return bytes->str();
}

// Letters, digits and '-' only, so a name can never add a separator or ".." to the
// "channels/<name>.json" path.
bool valid_channel_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

ReleaseSource source_from_base(std::string_view base) {
    // Byte for byte: "HTTPS://host" is a folder name, not an address.
    if (base.starts_with("https://") || base.starts_with("http://")) {
        while (base.ends_with('/')) base.remove_suffix(1);
        return ReleaseSource{ReleaseSource::Http{std::string(base), release_client()}};
    }
    while (base.starts_with(FILE_SCHEME)) base.remove_prefix(FILE_SCHEME.size());
    return ReleaseSource{ReleaseSource::Folder{std::filesystem::path(std::string(base))}};
}

Result<std::string> fetch_file(const ReleaseSource& source, std::string_view rel,
                               std::size_t max_bytes) {
    if (const auto* h = std::get_if<ReleaseSource::Http>(&source.where))
        return fetch_http(*h, rel, max_bytes);
    return fetch_folder(std::get<ReleaseSource::Folder>(source.where), rel, max_bytes);
}

Result<ChannelPointer> fetch_channel_pointer(const Installer& installer, std::string_view channel) {
    if (!valid_channel_name(channel))
        return std::unexpected(ReleaseError::bad_data("bad channel name " + json::quoted(channel)));

    const std::string rel = "channels/" + std::string(channel) + ".json";
    auto bytes = fetch_file(installer.source, rel, MAX_POINTER_BYTES);
    if (!bytes) {
        // A missing pointer file means the channel is not published, reported differently from a
        // manifest missing later on.
        if (bytes.error().kind == ReleaseError::Kind::NotFound)
            return std::unexpected(ReleaseError::not_published(std::string(channel)));
        return std::unexpected(std::move(bytes.error()));
    }

    auto pointer = decode_channel_pointer(*bytes);
    if (!pointer)
        return std::unexpected(ReleaseError::bad_data("channel pointer: " + pointer.error()));

    if (pointer->format != RELEASE_FORMAT || pointer->channel != channel)
        return std::unexpected(
            ReleaseError::check("channel pointer does not match the requested channel"));
    if (auto safe = check_rel_path(pointer->version); !safe) return std::unexpected(safe.error());
    // The version is one path segment and the manifest path follows from it.
    if (pointer->version.find('/') != std::string::npos ||
        pointer->manifest != "manifests/" + pointer->version + ".json")
        return std::unexpected(ReleaseError::check("channel pointer names an unexpected manifest"));
    return std::move(*pointer);
}

Result<Release> fetch_release(const Installer& installer, std::string_view channel) {
    ChannelPointer pointer = QHV_TRY(fetch_channel_pointer(installer, channel));
    std::string manifest_bytes =
        QHV_TRY(fetch_file(installer.source, pointer.manifest, MAX_MANIFEST_BYTES));

    // Byte for byte: a digest written in capitals is a different text.
    if (sha256_hex(manifest_bytes) != pointer.manifest_sha256)
        return std::unexpected(
            ReleaseError::check("manifest does not match the channel pointer's hash"));

    {
        // The signature lives at the manifest path plus ".sig" and is checked against the same
        // bytes that matched the hash.
        const std::string signature =
            QHV_TRY(fetch_file(installer.source, pointer.manifest + ".sig", MAX_SIGNATURE_BYTES));
        QHV_TRY(verify_manifest_signature(installer.release_key, manifest_bytes, signature));
    }

    // Only authenticated bytes reach the decoder.
    Manifest manifest = QHV_TRY(parse_manifest(manifest_bytes));

    // The signed manifest must agree with the pointer, so a signed manifest for another channel or
    // version is refused.
    if (manifest.channel != channel || manifest.version != pointer.version)
        return std::unexpected(
            ReleaseError::check("manifest channel/version disagree with the pointer"));
    // launch_entry must find an entry for this PLATFORM, or the release is rejected as bad data.
    if (!launch_entry(manifest))
        return std::unexpected(ReleaseError::bad_data("release " + manifest.version +
                                                      " isn't built for " + std::string(PLATFORM)));

    return Release{std::move(pointer), std::move(manifest), std::move(manifest_bytes)};
}

}  // namespace qhv

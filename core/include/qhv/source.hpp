// Where releases come from (an HTTP base address or a local folder), and the fetch of a
// channel's verified release.
//
// The release tree, relative to the source:
//   channels/CHANNEL.json          the channel pointer
//   manifests/VERSION.json         the signed manifest, and VERSION.json.sig beside it
//   blobs/XX/SHA256[.zst]          payloads (XX: the digest's first two characters)
//
// Every call blocks: run them on worker threads. An Installer is immutable once built and
// may be read by several threads at once; its HTTP client is shared by all its requests.
// Nothing is cached between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qhv/base/http.hpp"
#include "qhv/error.hpp"
#include "qhv/format.hpp"

namespace qhv {

struct ReleaseSource {
    struct Http {
        std::string base;  // "https://..." or "http://...", no "/" at its end
        std::shared_ptr<http::Client> client;
    };
    struct Folder {
        std::filesystem::path dir;  // empty: the working folder
    };
    std::variant<Http, Folder> where;
};

// The context of one release operation.
struct Installer {
    std::string release_key;  // Base64 of the Ed25519 public key
    std::filesystem::path install_dir;
    ReleaseSource source;
};

// A fetched and verified release. A plain value: it holds no handle to its source.
struct Release {
    ChannelPointer pointer;
    Manifest manifest;
    std::string manifest_bytes;  // exactly as fetched, digest and signature checked
};

// Reading more than this of a document fails: a hostile or broken host cannot make us
// hold an endless body in memory.
inline constexpr std::size_t MAX_POINTER_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{64} << 20;

// "https://" or "http://" exactly: an Http source with every trailing "/" removed;
// anything else: a Folder, with each leading "file://" removed. Never fails; a release
// HTTP client that cannot be built is a fatal stop ("http client").
ReleaseSource source_from_base(std::string_view base);

// The relative path's whole file. Http: NotFound for 404, Network for any other status
// outside 2xx ("{rel}: HTTP {code} {reason}") and for transport failures ("{rel}: {text}").
// Folder: NotFound for a missing file, Network "{full path}: {io error}" otherwise.
// A file longer than max_bytes fails as Network.
Result<std::string> fetch_file(const ReleaseSource& source, std::string_view rel,
                               std::size_t max_bytes);

// The channel's pointer, checked against the request; NotPublished when the source has none.
Result<ChannelPointer> fetch_channel_pointer(const Installer& installer, std::string_view channel);

// Pointer, manifest, digest, signature, manifest checks and the "linux" launch entry, in
// that order; the first failure is the result.
Result<Release> fetch_release(const Installer& installer, std::string_view channel);

}  // namespace qhv

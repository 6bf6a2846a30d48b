// Release records (channel pointer, manifest, file entries), their strict decoding and
// checks, and the rules that turn release paths into local ones.
//
// Pure functions; any thread. Input bytes are untrusted: every failure is BadData with a
// fixed text, and no partial record is ever returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qhv/error.hpp"

namespace qhv {

inline constexpr std::uint32_t RELEASE_FORMAT = 1;
// The platform key of this build: the launch entry a release must carry.
inline constexpr std::string_view PLATFORM = "linux";

struct ChannelPointer {
    std::uint32_t format = 0;
    std::string channel;
    std::string version;
    std::string manifest;
    std::string manifest_sha256;
};

struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string enc;
    std::uint64_t stored_size = 0;
};

struct Manifest {
    std::uint32_t format = 0;
    std::string product;
    std::string version;
    std::string channel;
    std::string created_utc;
    std::map<std::string, std::string> launch;  // byte order
    std::uint64_t total_size = 0;
    std::vector<FileEntry> files;
};

// Decodes and checks a manifest document; BadData with the reader's message and position,
// or the first failed check.
Result<Manifest> parse_manifest(std::string_view bytes);

// Decodes a channel pointer; the error is the reader's message with its position
// (the caller wraps it). No value checks.
std::expected<ChannelPointer, std::string> decode_channel_pointer(std::string_view bytes);

// BadData "unsafe path {:?}: {reason}" for a path that is not a safe relative release path.
Status check_rel_path(std::string_view rel);

// root, then each '/'-separated segment of rel as one component.
std::filesystem::path join_rel_path(const std::filesystem::path& root, std::string_view rel);

// The launch value under "linux", exact key.
std::optional<std::string> launch_entry(const Manifest& m);

}  // namespace qhv

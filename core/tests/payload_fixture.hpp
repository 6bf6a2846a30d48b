// Helpers for the payload and install suites: fresh folders, release blobs written the way
// the release host lays them out, and a loopback HTTP server over such a folder that can
// be told to misbehave.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "qhv/base/digest.hpp"
#include "qhv/base/http.hpp"
#include "qhv/format.hpp"
#include "qhv/payload.hpp"
#include "qhv/source.hpp"
#include "testkit.hpp"

namespace qhv::test {

namespace fs = std::filesystem;

using testkit::file_text;
using testkit::TempDir;
using testkit::write_file;

// zstd frames made by the real zstd tool.
inline std::string zstd_compress(std::string_view bytes, int level = 3) {
    char in_name[] = "/tmp/qhv-zin-XXXXXX";
    const int fd = ::mkstemp(in_name);
    if (fd < 0) std::abort();
    ::close(fd);
    const std::string out_name = std::string(in_name) + ".zst";
    write_file(in_name, bytes);
    const std::string cmd =
        "zstd -q -f -" + std::to_string(level) + " '" + in_name + "' -o '" + out_name + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "zstd failed";
    std::string out = file_text(out_name);
    fs::remove(in_name);
    fs::remove(out_name);
    return out;
}

// A FileEntry for `content` stored with `enc` ("raw" or "zstd").
inline FileEntry entry_for(std::string path, std::string_view content, std::string enc,
                           std::string_view stored) {
    return FileEntry{std::move(path), content.size(), sha256_hex(content), std::move(enc),
                     stored.size()};
}

// Writes the payload of `content` under root as the release host lays it out.
inline FileEntry put_blob(const fs::path& root, std::string path, std::string_view content,
                          std::string enc = "raw") {
    const std::string stored = enc == "zstd" ? zstd_compress(content) : std::string(content);
    FileEntry e = entry_for(std::move(path), content, std::move(enc), stored);
    write_file(join_rel_path(root, blob_path(e)), stored);
    return e;
}

// Deterministic bytes that do not compress to nothing.
inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('a' + (x % 7));
    }
    return s;
}

inline Installer folder_installer(const fs::path& install_dir, const fs::path& release_dir) {
    return Installer{"", install_dir, ReleaseSource{ReleaseSource::Folder{release_dir}}};
}

// A release host on 127.0.0.1 serving the files under root, with a hook that may answer a
// request itself (return true) before the folder is looked at.
class LoopbackHost {
public:
    using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

    explicit LoopbackHost(fs::path root, Hook hook = {})
        : root_(std::move(root)), hook_(std::move(hook)) {
        server_.server().Get(R"(/(.*))",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 requests_.fetch_add(1);
                                 if (hook_ && hook_(req, res)) return;
                                 const fs::path p = root_ / req.matches[1].str();
                                 std::error_code ec;
                                 if (!fs::is_regular_file(p, ec)) {
                                     res.status = 404;
                                     return;
                                 }
                                 res.set_content(file_text(p), "application/octet-stream");
                             });
        server_.start();
    }
    std::string base() const { return server_.base(); }
    bool stopping() const { return server_.stopping(); }
    int requests() const { return requests_.load(); }
    Installer installer(const fs::path& install_dir) const {
        auto client = http::Client::create(http::release_settings());
        if (!client) std::abort();
        return Installer{"", install_dir, ReleaseSource{ReleaseSource::Http{base(), *client}}};
    }

private:
    fs::path root_;
    Hook hook_;
    std::atomic<int> requests_{0};
    testkit::LoopbackServer server_;  // last: stops before the hook goes
};

}  // namespace qhv::test

namespace qhv::test {

// A release document for `files` (simple paths only: no characters that need escaping).
inline std::string manifest_json(const std::string& version, const std::vector<FileEntry>& files) {
    std::string s = "{\"format\":1,\"product\":\"Quorvalen Halvordine\",\"version\":\"" + version +
                    "\",\"channel\":\"stable-linux\",\"created_utc\":\"2026-01-01T00:00:00Z\","
                    "\"launch\":{\"linux\":\"bin/game\"},\"total_size\":0,\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (i) s += ",";
        s += "{\"path\":\"" + f.path + "\",\"size\":" + std::to_string(f.size) + ",\"sha256\":\"" +
             f.sha256 + "\",\"enc\":\"" + f.enc +
             "\",\"stored_size\":" + std::to_string(f.stored_size) + "}";
    }
    return s + "]}";
}

inline Release make_release(const std::string& version, std::vector<FileEntry> files) {
    Release r;
    r.pointer = ChannelPointer{1, "stable-linux", version, "manifests/" + version + ".json", ""};
    r.manifest_bytes = manifest_json(version, files);
    r.pointer.manifest_sha256 = sha256_hex(r.manifest_bytes);
    r.manifest.format = 1;
    r.manifest.product = "Quorvalen Halvordine";
    r.manifest.version = version;
    r.manifest.channel = "stable-linux";
    r.manifest.created_utc = "2026-01-01T00:00:00Z";
    r.manifest.launch = {{"linux", "bin/game"}};
    r.manifest.files = std::move(files);
    return r;
}

}  // namespace qhv::test

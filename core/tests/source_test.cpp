/*
 * Tests how a release source is chosen from a base setting, and how the channel pointer, manifest
 * and signature are fetched from a folder or over HTTP. Published runs the publisher tool on two
 * game files to build a signed release tree. TreeServer serves that tree on loopback, logs every
 * request path and can force a status for chosen paths. Tests compare exact error texts and use
 * the request log to show the fetch order: pointer, then manifest, then signature. Once one check
 * fails, the later requests are never made.
 */
#include "qhv/source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "qhv/base/digest.hpp"
#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;
using testkit::file_text;
using testkit::KeyPair;
using testkit::LoopbackServer;
using testkit::TempDir;
using testkit::write_file;

constexpr std::string_view CHANNEL = "stable-linux";
constexpr std::string_view POINTER = "channels/stable-linux.json";

// A published release tree: tmp/files holds the game files, tmp/tree the release.
struct Published {
    TempDir tmp;
    // tmp is declared first, so it already exists when key and tree are initialized from it.
    KeyPair key = testkit::make_ed25519_key(tmp.path());
    fs::path tree = tmp / "tree";

    // The map file is 5000 identical bytes, which the publisher's automatic encoding compresses.
    // The small script stays raw.
    explicit Published(std::string version = "1.0.0", std::string channel = "stable-linux",
                       bool with_launch = true) {
        write_file(tmp / "files/bin/game", "#!/bin/sh\necho game\n");
        write_file(tmp / "files/data/map.pak", std::string(5000, 'm'));
        publish(version, channel, with_launch);
    }
    // Without with_launch, no --launch is passed, so the manifest has no linux launch entry, and
    // fetch_release rejects such a tree.
    void publish(const std::string& version, const std::string& channel, bool with_launch) {
        const std::string files = (tmp / "files").string();
        const std::string pem = key.private_pem.string();
        if (with_launch)
            testkit::run_publisher({"--input", files, "--out", tree.string(), "--version", version,
                                    "--channel", channel, "--key", pem, "--launch", "bin/game"});
        else
            testkit::run_publisher({"--input", files, "--out", tree.string(), "--version", version,
                                    "--channel", channel, "--key", pem});
    }
    // Installs into tmp/install and reads the release straight from the tree folder.
    Installer folder_installer() const {
        return Installer{key.public_b64, tmp / "install", source_from_base(tree.string())};
    }
    std::string pointer_text() const { return file_text(tree / POINTER); }
    void set_pointer(std::string_view text) const { write_file(tree / POINTER, text); }
};

// Builds pointer text by plain concatenation with no escaping, and format is inserted unquoted.
// For example, pointer_json("1", "stable-linux", "1.0", "manifests/1.0.json", d) gives
// {"format":1,"channel":"stable-linux","version":"1.0",...}.
std::string pointer_json(std::string_view format, std::string_view channel,
                         std::string_view version, std::string_view manifest,
                         std::string_view digest) {
    return std::string("{\"format\":") + std::string(format) + ",\"channel\":\"" +
           std::string(channel) + "\",\"version\":\"" + std::string(version) +
           "\",\"manifest\":\"" + std::string(manifest) + "\",\"manifest_sha256\":\"" +
           std::string(digest) + "\"}";
}

// Serves a release tree; records every request path; answers chosen paths with a status.
class TreeServer {
public:
    explicit TreeServer(fs::path root) : root_(std::move(root)) {
        // The route captures everything after the leading slash as rel. A forced status is
        // answered with the body "refused". Any path that is not a regular file gets 404; the
        // error_code overload keeps a missing path from throwing. The lock covers the whole
        // handler, so the log and the status map stay consistent across server threads.
        srv_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            requests_.push_back(req.path);
            const std::string rel = req.matches[1].str();
            if (auto s = statuses_.find(rel); s != statuses_.end()) {
                res.status = s->second;
                res.set_content("refused", "text/plain");
                return;
            }
            std::error_code ec;
            if (!fs::is_regular_file(root_ / rel, ec)) {
                res.status = 404;
                return;
            }
            res.set_content(file_text(root_ / rel), "application/octet-stream");
        });
        // Starts in the constructor, so base() is usable as soon as the object exists.
        srv_.start();
    }
    std::string base() const { return srv_.base(); }
    LoopbackServer& loopback() { return srv_; }
    void answer(const std::string& rel, int status) {
        std::lock_guard lock(m_);
        statuses_[rel] = status;
    }
    // Returns a copy taken under the lock, so callers never read the vector while a handler
    // appends to it.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    fs::path root_;
    std::mutex m_;
    std::vector<std::string> requests_;
    std::map<std::string, int> statuses_;
    // Declared last, so it is destroyed before the mutex, log and status map its handler uses.
    LoopbackServer srv_;
};

Installer http_installer(const Published& p, const std::string& base) {
    return Installer{p.key.public_b64, p.tmp / "install", source_from_base(base)};
}

// Success maps to "<success>", so every outcome can be compared as one string.
std::string failure(const Result<Release>& r) {
    return r ? std::string("<success>") : error_text(r.error());
}

// Runs body with the process's working folder set to dir.
template <class F>
void in_folder(const fs::path& dir, F&& body) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

TEST(ReleaseSource, FromBaseSetting) {
    const struct {
        std::string base;
        bool http;
        std::string where;  // base or dir
    } cases[] = {
        {"https://cdn.example.org", true, "https://cdn.example.org"},
        {"https://cdn.example.org///", true, "https://cdn.example.org"},
        {"http://127.0.0.1:8080/rel/", true, "http://127.0.0.1:8080/rel"},
        {"https:// spaced /", true, "https:// spaced "},
        {"HTTPS://cdn.example.org", false, "HTTPS://cdn.example.org"},
        {"Http://cdn", false, "Http://cdn"},
        {" https://cdn", false, " https://cdn"},
        {"file:///srv/release", false, "/srv/release"},
        {"file://file:///srv/release/", false, "/srv/release/"},
        {"file://relative/tree", false, "relative/tree"},
        {"FILE:///srv", false, "FILE:///srv"},
        {"file://", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        ReleaseSource s = source_from_base(c.base);
        if (c.http) {
            const auto* h = std::get_if<ReleaseSource::Http>(&s.where);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->base, c.where);
            EXPECT_NE(h->client, nullptr);
        } else {
            const auto* f = std::get_if<ReleaseSource::Folder>(&s.where);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->dir.string(), c.where);
        }
    }
}

TEST(FetchRelease, PublishedTreePassesOverHttpAndFromAFolder) {
    Published p;
    TreeServer server(p.tree);
    const std::string manifest = file_text(p.tree / "manifests/1.0.0.json");
    // Runs the same checks over HTTP, with extra trailing slashes on the base, and over the
    // folder.
    for (const Installer& inst : {http_installer(p, server.base() + "///"), p.folder_installer()}) {
        auto r = fetch_release(inst, CHANNEL);
        ASSERT_TRUE(r) << error_text(r.error());
        EXPECT_EQ(r->manifest_bytes, manifest);
        EXPECT_EQ(r->pointer.version, "1.0.0");
        EXPECT_EQ(r->pointer.manifest_sha256, sha256_hex(manifest));
        EXPECT_EQ(r->manifest.channel, CHANNEL);
        ASSERT_EQ(r->manifest.files.size(), 2u);
        EXPECT_EQ(r->manifest.files[0].path, "bin/game");
        EXPECT_EQ(r->manifest.launch.at("linux"), "bin/game");
        // Auto encoding: the tiny script stays raw, the repetitive map is compressed.
        EXPECT_EQ(r->manifest.files[0].enc, "raw");
        EXPECT_EQ(r->manifest.files[1].enc, "zstd");
        for (const FileEntry& f : r->manifest.files) {
            SCOPED_TRACE(f.path);
            // Blobs live at blobs/<first two hex digits>/<sha256>, with ".zst" added for zstd, and
            // stored_size is the size of that file.
            const fs::path blob = p.tree / "blobs" / f.sha256.substr(0, 2) /
                                  (f.sha256 + (f.enc == "zstd" ? ".zst" : ""));
            EXPECT_EQ(fs::file_size(blob), f.stored_size);
            EXPECT_EQ(f.sha256, sha256_hex(file_text(p.tmp / "files" / f.path)));
        }
    }
    // The base lost its trailing slashes: one "/" before each relative path.
    const std::vector<std::string> want = {"/channels/stable-linux.json", "/manifests/1.0.0.json",
                                           "/manifests/1.0.0.json.sig"};
    // Exactly three requests: fetch_release reads no blobs.
    EXPECT_EQ(server.requests(), want);
}

// A 404 on the pointer means nothing is published, while a 404 elsewhere names the missing
// relative path. Other statuses become network errors with the reason phrase. Status 0 instead
// writes a 2 MiB body, which exceeds the 1048576-byte limit.
TEST(FetchRelease, HttpStatusesAndLimits) {
    const struct {
        std::string rel;
        int status;  // 0: a 2 MiB body
        std::string want;
    } cases[] = {
        {"channels/stable-linux.json", 404, "no release has been published on stable-linux yet"},
        {"manifests/1.0.0.json", 404, "not on the server: manifests/1.0.0.json"},
        {"manifests/1.0.0.json.sig", 404, "not on the server: manifests/1.0.0.json.sig"},
        {"channels/stable-linux.json", 403,
         "network or storage error: channels/stable-linux.json: HTTP 403 Forbidden"},
        {"manifests/1.0.0.json", 503,
         "network or storage error: manifests/1.0.0.json: HTTP 503 Service Unavailable"},
        {"manifests/1.0.0.json.sig", 599,
         "network or storage error: manifests/1.0.0.json.sig: HTTP 599 <unknown status code>"},
        {"channels/stable-linux.json", 0,
         "network or storage error: channels/stable-linux.json: response body longer than 1048576 "
         "bytes"},
        {"manifests/1.0.0.json.sig", 0,
         "network or storage error: manifests/1.0.0.json.sig: response body longer than 1048576 "
         "bytes"},
    };
    Published p;
    const std::string good_pointer = p.pointer_text();
    const std::string good_sig = file_text(p.tree / "manifests/1.0.0.json.sig");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel + " " + std::to_string(c.status));
        // Restores the pointer and signature, because an earlier status-0 case may have
        // overwritten one with 2 MiB of blanks.
        p.set_pointer(good_pointer);
        write_file(p.tree / "manifests/1.0.0.json.sig", good_sig);
        // A fresh server per case keeps earlier forced statuses and request logs from carrying
        // over.
        TreeServer server(p.tree);
        if (c.status)
            server.answer(c.rel, c.status);
        else
            write_file(p.tree / c.rel, std::string(2 << 20, ' '));
        EXPECT_EQ(failure(fetch_release(http_installer(p, server.base()), CHANNEL)), c.want);
    }
}

TEST(FetchRelease, TransportFailureAndStalledBody) {
    Published p;
    int port;
    {
        // The probe holds a port only while the block runs. The fetch then normally finds no
        // listener there and fails with a Network-kind error that names the pointer path.
        LoopbackServer probe;
        probe.start();
        port = probe.port();
    }
    auto refused =
        fetch_release(http_installer(p, "http://127.0.0.1:" + std::to_string(port)), CHANNEL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ReleaseError::Kind::Network);
    EXPECT_TRUE(refused.error().text.starts_with("channels/stable-linux.json: "))
        << refused.error().text;

    LoopbackServer stall;
    // Sends the first 10 bytes, then waits until the server stops. The client receives no more
    // data and hits the one-second idle timeout set below.
    stall.server().Get(
        "/channels/stable-linux.json", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                100, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write("{\"format\":", 10);
                    while (!stall.stopping())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                });
        });
    stall.start();
    http::Settings quick = http::release_settings();
    quick.idle_timeout = std::chrono::seconds(1);
    // The install folder is left empty because fetch_release only reads; the HTTP source uses a
    // client built with the shortened timeout.
    Installer inst{
        p.key.public_b64, {}, {ReleaseSource::Http{stall.base(), *http::Client::create(quick)}}};
    EXPECT_EQ(failure(fetch_release(inst, CHANNEL)),
              "network or storage error: channels/stable-linux.json: operation timed out: no data "
              "received for 1 second");
}

// Cases are listed in check order. The channel name is checked first, so no pointer is written for
// those cases, then the JSON, then format and channel, then path safety of the version, and last
// the exact "manifests/<version>.json" name. The case with "Stable-linux" and version ".." reports
// the channel mismatch, which shows that channel is checked before version.
TEST(FetchChannelPointer, ChecksInOrder) {
    const std::string d = std::string(64, 'a');
    const struct {
        std::string channel;
        std::string pointer;  // the text of channels/<channel>.json
        std::string want;     // empty: accepted
    } cases[] = {
        {"stable-linux", pointer_json("1", "stable-linux", "1.0", "manifests/1.0.json", d), ""},
        {"stable linux", "", "bad release data: bad channel name \"stable linux\""},
        {"", "", "bad release data: bad channel name \"\""},
        {"stable_linux", "", "bad release data: bad channel name \"stable_linux\""},
        {"stable-linux", "not json",
         "bad release data: channel pointer: expected ident at line 1 column 2"},
        {"stable-linux", "{\"format\":1}",
         "bad release data: channel pointer: missing field `channel` at line 1 column 12"},
        {"stable-linux", pointer_json("2", "stable-linux", "1.0", "manifests/1.0.json", d),
         "release check failed: channel pointer does not match the requested channel"},
        {"stable-linux", pointer_json("1", "Stable-linux", "..", "x", d),
         "release check failed: channel pointer does not match the requested channel"},
        {"stable-linux", pointer_json("1", "stable-linux", "..", "manifests/...json", d),
         "bad release data: unsafe path \"..\": empty, '.' or '..' segment"},
        {"stable-linux", pointer_json("1", "stable-linux", "", "manifests/.json", d),
         "bad release data: unsafe path \"\": empty"},
        {"stable-linux",
         pointer_json("1", "stable-linux", "1.0/beta", "manifests/1.0/beta.json", d),
         "release check failed: channel pointer names an unexpected manifest"},
        {"stable-linux", pointer_json("1", "stable-linux", "1.0", "manifests/2.0.json", d),
         "release check failed: channel pointer names an unexpected manifest"},
        {"stable-linux", pointer_json("1", "stable-linux", "1.0", "./manifests/1.0.json", d),
         "release check failed: channel pointer names an unexpected manifest"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel + " " + c.pointer);
        // Clears the channels folder so the previous case's pointer cannot be read, and an empty
        // pointer writes no file at all.
        fs::remove_all(tmp / "channels");
        if (!c.pointer.empty()) write_file(tmp / ("channels/" + c.channel + ".json"), c.pointer);
        // The key is empty because only the pointer is fetched.
        Installer inst{"", {}, source_from_base(tmp.path().string())};
        auto r = fetch_channel_pointer(inst, c.channel);
        EXPECT_EQ(r ? std::string() : error_text(r.error()), c.want);
    }
}

TEST(FetchRelease, UpperCaseDigestFailsBeforeTheSignatureIsAsked) {
    Published p;
    std::string pointer = p.pointer_text();
    const std::string digest = sha256_hex(file_text(p.tree / "manifests/1.0.0.json"));
    std::string upper = digest;
    // The digest text is compared case-sensitively. The uppercased copy fails, and the request log
    // shows the signature was never asked for.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pointer.replace(pointer.find(digest), digest.size(), upper);
    p.set_pointer(pointer);
    TreeServer server(p.tree);
    EXPECT_EQ(failure(fetch_release(http_installer(p, server.base()), CHANNEL)),
              "release check failed: manifest does not match the channel pointer's hash");
    const std::vector<std::string> want = {"/channels/stable-linux.json", "/manifests/1.0.0.json"};
    EXPECT_EQ(server.requests(), want);
}

TEST(FetchRelease, ManifestChecksAfterTheDigest) {
    Published p;
    KeyPair other = testkit::make_ed25519_key(p.tmp.path(), "other");
    Installer inst = p.folder_installer();

    SCOPED_TRACE("signed for another key");
    Installer wrong_key = inst;
    wrong_key.release_key = other.public_b64;
    EXPECT_EQ(failure(fetch_release(wrong_key, CHANNEL)),
              "release check failed: manifest signature does not match the release key");

    // A document of our own, signed with the right key, pointed at by a matching pointer.
    auto serve_manifest = [&](const std::string& version, const std::string& text) {
        const fs::path m = p.tree / ("manifests/" + version + ".json");
        write_file(m, text);
        write_file(m.string() + ".sig", testkit::sign_file_base64(p.key, m) + "\n");
        p.set_pointer(pointer_json("1", "stable-linux", version, "manifests/" + version + ".json",
                                   sha256_hex(text)));
    };
    {
        SCOPED_TRACE("malformed but signed");
        serve_manifest("1.0.0", "{");
        EXPECT_EQ(failure(fetch_release(inst, CHANNEL)),
                  "bad release data: EOF while parsing an object at line 1 column 1");
    }
    {
        SCOPED_TRACE("malformed and signed for another key");
        // The "{" manifest from the previous block is still served, and the wrong key reports the
        // signature error instead of the parse error, so the signature is checked before parsing.
        EXPECT_EQ(failure(fetch_release(wrong_key, CHANNEL)),
                  "release check failed: manifest signature does not match the release key");
    }
    {
        SCOPED_TRACE("manifest of another version");
        Published fresh;
        const std::string text = file_text(fresh.tree / "manifests/1.0.0.json");
        Installer fresh_inst = fresh.folder_installer();
        // The 1.0.0 manifest and its signature are copied under the 2.0.0 name. The hash and
        // signature both hold, but the manifest's own version does not match the pointer.
        write_file(fresh.tree / "manifests/2.0.0.json", text);
        write_file(fresh.tree / "manifests/2.0.0.json.sig",
                   file_text(fresh.tree / "manifests/1.0.0.json.sig"));
        fresh.set_pointer(
            pointer_json("1", "stable-linux", "2.0.0", "manifests/2.0.0.json", sha256_hex(text)));
        EXPECT_EQ(failure(fetch_release(fresh_inst, CHANNEL)),
                  "release check failed: manifest channel/version disagree with the pointer");
    }
    {
        SCOPED_TRACE("manifest of another channel");
        Published beta("1.0.0", "beta");
        const std::string text = file_text(beta.tree / "manifests/1.0.0.json");
        // The tree was published for the beta channel, but the pointer claims stable-linux.
        beta.set_pointer(
            pointer_json("1", "stable-linux", "1.0.0", "manifests/1.0.0.json", sha256_hex(text)));
        EXPECT_EQ(failure(fetch_release(beta.folder_installer(), CHANNEL)),
                  "release check failed: manifest channel/version disagree with the pointer");
    }
    {
        SCOPED_TRACE("no linux launch entry");
        Published plain("1.0.0", "stable-linux", false);
        EXPECT_EQ(failure(fetch_release(plain.folder_installer(), CHANNEL)),
                  "bad release data: release 1.0.0 isn't built for linux");
    }
}

TEST(FetchRelease, FolderForms) {
    Published p;
    TempDir work;
    fs::create_directories(work / "rel");
    fs::copy(p.tree, work / "rel/tree", fs::copy_options::recursive);
    fs::copy(p.tree / "channels", work / "channels", fs::copy_options::recursive);
    fs::copy(p.tree / "manifests", work / "manifests", fs::copy_options::recursive);
    const std::string abs = p.tree.string();
    const struct {
        std::string base;
        std::string want;
    } cases[] = {
        {"file://" + abs, "<success>"},
        {"file://file://" + abs, "<success>"},
        {abs + "/", "<success>"},
        {"file://rel/tree", "<success>"},
        {"", "<success>"},
        {"file://", "<success>"},
        {"HTTPS://cdn.example.org", "no release has been published on stable-linux yet"},
        {"file://" + abs + "/missing", "no release has been published on stable-linux yet"},
    };
    in_folder(work.path(), [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.base);
            Installer inst{p.key.public_b64, {}, source_from_base(c.base)};
            EXPECT_EQ(failure(fetch_release(inst, CHANNEL)), c.want);
        }
    });
}

TEST(FetchFile, FolderReadFailuresNameTheLocalPath) {
    TempDir tmp;
    // The pointer path is made a directory so that reading it fails with an OS error naming the
    // full local path.
    fs::create_directories(tmp / "channels/stable-linux.json");
    write_file(tmp / "manifests/big.json.sig", std::string((1 << 20) + 1, 's'));
    // A file of exactly 1048576 bytes passes while one byte more fails, so the limit is inclusive.
    write_file(tmp / "manifests/fits.json.sig", std::string(1 << 20, 's'));
    const ReleaseSource src = source_from_base(tmp.path().string());
    const std::string root = tmp.path().string();
    const struct {
        std::string rel;
        std::string want;
    } cases[] = {
        {"channels/stable-linux.json",
         "network or storage error: " + root +
             "/channels/stable-linux.json: Is a directory (os error 21)"},
        {"manifests/big.json.sig", "network or storage error: " + root +
                                       "/manifests/big.json.sig: file longer than 1048576 bytes"},
        {"manifests/none.json", "not on the server: manifests/none.json"},
        {"manifests/fits.json.sig", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = fetch_file(src, c.rel, MAX_SIGNATURE_BYTES);
        EXPECT_EQ(r ? std::string() : error_text(r.error()), c.want);
    }
    // The pointer read goes through the same path.
    Installer inst{"", {}, src};
    EXPECT_EQ(failure(fetch_release(inst, CHANNEL)),
              "network or storage error: " + root +
                  "/channels/stable-linux.json: Is a directory (os error 21)");
}

}  // namespace
}  // namespace qhv

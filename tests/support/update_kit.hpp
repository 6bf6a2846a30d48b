// Helpers for the self-updater's tests: a certificate authority of the test's own and server
// certificates it signs (the real openssl CLI), minisign key pairs and signatures (the real
// minisign CLI), all made at test time in a temporary folder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testkit.hpp"

namespace qhv::testkit {

// A new certificate authority: cert is its self-signed certificate, the bundle to trust.
inline CertFiles make_test_ca(const fs::path& dir, std::string_view name = "ca") {
    CertFiles ca{dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key")};
    must_run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=qhv-test-" +
        std::string(name) + " -keyout " + shell_quote(ca.key.string()) + " -out " +
        shell_quote(ca.cert.string()));
    return ca;
}

// A server certificate that `ca` signs, for the subject alternative name `san`
// ("IP:127.0.0.1", "DNS:localhost").
inline CertFiles make_server_cert(const fs::path& dir, const CertFiles& ca, std::string_view name,
                                  std::string_view san = "IP:127.0.0.1") {
    CertFiles c{dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key")};
    const fs::path csr = dir / (std::string(name) + ".csr");
    const fs::path ext = dir / (std::string(name) + ".ext");
    write_file(ext, "subjectAltName=" + std::string(san) + "\n");
    must_run(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=qhv-test-server -keyout " +
        shell_quote(c.key.string()) + " -out " + shell_quote(csr.string()));
    must_run("openssl x509 -req -days 2 -set_serial 0x" + std::to_string(std::rand() + 4096) +
             " -in " + shell_quote(csr.string()) + " -CA " + shell_quote(ca.cert.string()) +
             " -CAkey " + shell_quote(ca.key.string()) + " -extfile " + shell_quote(ext.string()) +
             " -out " + shell_quote(c.cert.string()));
    return c;
}

struct MinisignKey {
    fs::path public_file;
    fs::path secret_file;
    std::string pubkey_b64;  // Base64 of the whole public-key file, as the updater takes it
};

// A new minisign key pair without a password.
inline MinisignKey make_minisign_key(const fs::path& dir, std::string_view name) {
    MinisignKey k{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key"), {}};
    must_run("minisign -G -W -p " + shell_quote(k.public_file.string()) + " -s " +
             shell_quote(k.secret_file.string()));
    CommandResult r = run_command("base64 -w0 " + shell_quote(k.public_file.string()));
    if (r.exit_code != 0) throw std::runtime_error("base64: " + r.output);
    k.pubkey_b64 = r.output;
    return k;
}

enum class SignMode { Prehashed, Legacy };

// Base64 of the signature file minisign writes for `file`. An empty trusted comment keeps
// minisign's own (timestamp and file name).
inline std::string minisign_file(const MinisignKey& key, const fs::path& file,
                                 SignMode mode = SignMode::Prehashed,
                                 std::string_view trusted_comment = {}) {
    const fs::path sig = file.string() + ".minisig";
    std::string cmd = "minisign -S -s " + shell_quote(key.secret_file.string()) + " -m " +
                      shell_quote(file.string()) + " -x " + shell_quote(sig.string());
    if (mode == SignMode::Legacy) cmd += " -l";
    if (!trusted_comment.empty()) cmd += " -t " + shell_quote(trusted_comment);
    must_run(cmd);
    CommandResult r = run_command("base64 -w0 " + shell_quote(sig.string()));
    fs::remove(sig);
    if (r.exit_code != 0) throw std::runtime_error("base64: " + r.output);
    return r.output;
}

// A certificate authority made once per test process and the certificate it signs for
// 127.0.0.1, for the HTTPS servers of the updater's tests.
struct TestPki {
    TempDir dir;
    CertFiles ca = make_test_ca(dir.path());
    CertFiles server = make_server_cert(dir.path(), ca, "server");
};
inline const TestPki& test_pki() {
    static const TestPki pki;
    return pki;
}
// Names the test authority as the bundle of the system's roots, the way the launcher's
// start-up names one inside an AppImage.
inline void trust_test_ca() { setenv("SSL_CERT_FILE", test_pki().ca.cert.c_str(), 1); }

// Two minisign key pairs made once per test process: the launcher's and another one.
struct MinisignKeys {
    TempDir dir;
    MinisignKey key = make_minisign_key(dir.path(), "launcher");
    MinisignKey other = make_minisign_key(dir.path(), "other");
};
inline const MinisignKeys& minisign_keys() {
    static const MinisignKeys k;
    return k;
}

// The updater's settings document for one endpoint.
inline std::string updater_settings(const std::string& endpoint, const std::string& pubkey) {
    return R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + pubkey +
           R"(","windows":{"installMode":"passive"}})";
}

// An update document offering the AppImage at `url`; `notes_member` is put in as it is
// (`"notes":"...",`).
inline std::string offer_document(std::string_view version, const std::string& url,
                                  const std::string& signature,
                                  std::string_view notes_member = "") {
    return R"({"version":")" + std::string(version) + R"(",)" + std::string(notes_member) +
           R"("platforms":{"linux-x86_64-appimage":{"url":")" + url + R"(","signature":")" +
           signature + R"("}}})";
}

// An HTTPS host on 127.0.0.1 with the test authority's server certificate: each path is
// answered by the route a test gives it, any other with 404; every request is kept.
class UpdateHost {
public:
    using Route = std::function<void(httplib::Response&)>;

    UpdateHost() : srv_(test_pki().server) {
        srv_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            it->second(res);
        });
        srv_.start();
    }

    std::string url(const std::string& path) const { return srv_.base() + path; }
    // Answers `path` with `fn` from now on; returns its URL.
    std::string route(const std::string& path, Route fn) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(fn);
        return url(path);
    }
    // Answers `path` with `status` and, unless it is empty, `body` as JSON.
    std::string serve(const std::string& path, int status, std::string body) {
        return route(path, [status, body = std::move(body)](httplib::Response& res) {
            res.status = status;
            if (!body.empty()) res.set_content(body, "application/json");
        });
    }
    std::vector<httplib::Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    LoopbackServer srv_;
    std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::vector<httplib::Request> requests_;
};

// A package sent whole, with its Content-Length.
inline void serve_whole(httplib::Response& res, const std::string& bytes) {
    res.set_content(bytes, "application/octet-stream");
}

// A package sent in chunks, without a Content-Length.
inline void serve_chunked(httplib::Response& res, const std::string& bytes) {
    res.set_chunked_content_provider(
        "application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes.size()) {
                sink.done();
                return true;
            }
            const size_t n = std::min<size_t>(40000, bytes.size() - offset);
            sink.write(bytes.data() + offset, n);
            return true;
        });
}

// The permission bits of a file; 0 when it cannot be read.
inline mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What a script that prints "$0" "$@" a line each writes when the updater starts it as
// `file` again: the file, then this process's own arguments after its name.
inline std::string restart_record(const fs::path& file) {
    const std::string all = file_text("/proc/self/cmdline");
    std::string out = file.string() + "\n";
    std::size_t start = all.find('\0') + 1;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        out += all.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

}  // namespace qhv::testkit

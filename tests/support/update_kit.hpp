// Helpers for the self-updater's tests: a certificate authority of the test's own and server
// certificates it signs (the real openssl CLI), minisign key pairs and signatures (the real
// minisign CLI), all made at test time in a temporary folder.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace qhv::testkit

// Small helpers shared by the core tests: fresh temporary folders, loopback HTTP(S)
// servers on ephemeral ports, running command-line tools, and Ed25519 keys made by the
// real openssl CLI at test time.
#pragma once

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qhv::testkit {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qhv-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Tests may leave unreadable folders behind; make them removable first.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Single-quoted for /bin/sh.
inline std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs a /bin/sh command line.
inline CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int status = pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline void must_run(const std::string& command) {
    CommandResult r = run_command(command);
    if (r.exit_code != 0) throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

// How a forked child ended: its wait status and what its work returned.
struct ChildEnd {
    int status = -1;
    std::string said;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `work` in a forked child, which writes what it returns to the parent and exits 0
// (4 when that write fails); `work` may end the child itself with another status.
inline ChildEnd in_child(const std::function<std::string()>& work) {
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0) return end;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string text = work();
        if (::write(fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.said.append(buf, n);
    ::close(fds[0]);
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

// SHA-256 (hex) of a file as the openssl command line computes it, independently of our code.
inline std::string openssl_sha256_of_file(const fs::path& file) {
    CommandResult r = run_command("openssl dgst -sha256 -r " + shell_quote(file.string()));
    if (r.exit_code != 0 || r.output.size() < 64) throw std::runtime_error(r.output);
    return r.output.substr(0, 64);
}

// The same of some bytes.
inline std::string openssl_sha256(std::string_view bytes) {
    TempDir tmp;
    write_file(tmp / "bytes", bytes);
    return openssl_sha256_of_file(tmp / "bytes");
}

struct KeyPair {
    fs::path private_pem;    // as `openssl genpkey -algorithm ed25519` writes it
    std::string public_b64;  // Base64 of the 32 raw public-key bytes
};

// A new Ed25519 key pair in dir, named name.pem.
inline KeyPair make_ed25519_key(const fs::path& dir, std::string_view name = "release") {
    KeyPair k;
    k.private_pem = dir / (std::string(name) + ".pem");
    const fs::path der = dir / (std::string(name) + ".pub.der");
    must_run("openssl genpkey -algorithm ed25519 -out " + shell_quote(k.private_pem.string()));
    must_run("openssl pkey -in " + shell_quote(k.private_pem.string()) +
             " -pubout -outform DER -out " + shell_quote(der.string()));
    // The SubjectPublicKeyInfo ends with the 32 key bytes.
    CommandResult r = run_command("tail -c 32 " + shell_quote(der.string()) + " | base64 -w0");
    if (r.exit_code != 0 || r.output.size() != 44)
        throw std::runtime_error("public key: " + r.output);
    k.public_b64 = r.output;
    return k;
}

// Base64 of the plain Ed25519 signature of a file's bytes, made by the openssl CLI.
inline std::string sign_file_base64(const KeyPair& key, const fs::path& file) {
    const fs::path raw = file.string() + ".rawsig";
    must_run("openssl pkeyutl -sign -rawin -inkey " + shell_quote(key.private_pem.string()) +
             " -in " + shell_quote(file.string()) + " -out " + shell_quote(raw.string()));
    CommandResult r = run_command("base64 -w0 " + shell_quote(raw.string()));
    fs::remove(raw);
    if (r.exit_code != 0 || r.output.size() != 88)
        throw std::runtime_error("signature: " + r.output);
    return r.output;
}

// Runs the release publisher (QHV_TOOLS_DIR/qhv-publish) with the given arguments, each
// shell-quoted; throws with its output when it fails.
#ifdef QHV_TOOLS_DIR
inline void run_publisher(std::initializer_list<std::string> args) {
    std::string cmd = shell_quote(QHV_TOOLS_DIR "/qhv-publish");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    must_run(cmd);
}
#endif

// A self-signed certificate for 127.0.0.1 (cert.pem, key.pem in dir).
struct CertFiles {
    fs::path cert;
    fs::path key;
};
inline CertFiles make_self_signed_cert(const fs::path& dir) {
    CertFiles c{dir / "cert.pem", dir / "key.pem"};
    must_run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        shell_quote(c.key.string()) + " -out " + shell_quote(c.cert.string()));
    return c;
}

// An HTTP (or HTTPS) server on 127.0.0.1 and an ephemeral port, running on its own thread.
// Register handlers on server(), then start().
class LoopbackServer {
public:
    LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
    LoopbackServer(const CertFiles& tls)
        : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())),
          scheme_("https") {}
    ~LoopbackServer() {
        stopping_ = true;
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }

    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() is lost if it comes before the accept loop runs.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Set once the server is being torn down: handlers that stall on purpose end then.
    bool stopping() const { return stopping_; }

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", no "/" at the end.
    std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
};

}  // namespace qhv::testkit

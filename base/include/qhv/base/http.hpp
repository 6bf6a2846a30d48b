// The HTTP(S) client: one type over libcurl, with settings per use (release requests,
// the news probe, the self-updater).
//
// A Client may be shared between threads; requests made through one Client may reuse its
// connections. Requests block the calling thread: call them from worker threads only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qhv::http {

struct Settings {
    std::string user_agent;  // empty: no User-Agent header
    std::string accept;      // the Accept header; empty: "*/*"
    long max_redirects = 10;
    // true: a redirect is followed only to an https address; one elsewhere fails the request
    // with "redirect to a non-https address refused: {address}" before anything is sent there.
    bool https_redirects_only = false;
    // true: only the compiled-in public root CAs are trusted and nothing of the system's
    // store or environment is read; false: the system's roots: the bundle named by
    // SSL_CERT_FILE and the folder named by SSL_CERT_DIR when they are set (read when the
    // client is created), else libcurl's default bundle and folder.
    bool builtin_roots_only = true;
    std::chrono::milliseconds connect_timeout{0};  // 0: none
    std::chrono::milliseconds idle_timeout{0};     // no byte received for this long fails; 0: none
    std::chrono::milliseconds total_timeout{0};    // 0: none
};

// Release requests: our user agent, compiled-in roots, 30 s to connect, 60 s without a
// byte fails, no total limit.
Settings release_settings();

struct Response {
    long status = 0;
    std::string body;  // read only for 2xx answers
};

class Client {
public:
    // Fails only when libcurl cannot be set up.
    static std::expected<std::shared_ptr<Client>, std::string> create(Settings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GET url. For a 2xx status the body is read whole; a body longer than max_body fails.
    // Other statuses return with an empty body, unread. The error is the transport's text.
    std::expected<Response, std::string> get(const std::string& url, std::size_t max_body);

    // Streaming GET. For a 2xx status, on_head (when given) gets the status and the announced
    // length once the headers are in, before any of the body; then on_chunk gets each piece
    // of the body as it arrives. Either returning false stops the transfer (the result is
    // then an error whose text is "aborted"; the caller knows why it stopped). `stop`, when
    // given, is checked often and aborts the same way. Returns the status; non-2xx bodies
    // are not read.
    struct Head {
        long status = 0;
        std::optional<std::uint64_t> content_length;  // none: missing or not a number
    };
    using HeadFn = std::function<bool(const Head&)>;
    using ChunkFn = std::function<bool(std::span<const char>)>;
    std::expected<long, std::string> get_streaming(const std::string& url, const ChunkFn& on_chunk,
                                                   const std::atomic<bool>* stop = nullptr,
                                                   const HeadFn& on_head = {});

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "{code} {reason}", with "<unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

}  // namespace qhv::http

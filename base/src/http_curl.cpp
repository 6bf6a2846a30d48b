// libcurl adapter: the one HTTP(S) client of the core.
//
// Connections are kept per easy handle, and a Client keeps a small pool of idle handles,
// so requests of one Client reuse connections while each running request owns its handle
// alone (libcurl does not support sharing a connection cache between threads). DNS answers
// and TLS sessions are shared through a CURLSH guarded by one mutex per data kind.
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ca_bundle.hpp"
#include "qhv/base/http.hpp"

namespace qhv::http {

namespace {

// give_back keeps at most this many idle handles; a handle beyond it is destroyed with its
// connections.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// The static local runs curl_global_init once, even across threads; a failure is remembered, so
// every later create fails as well.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// For example, 1000 gives "1 second", 60000 gives "60 seconds" and 1500 gives "1500 ms".
std::string millis_text(std::chrono::milliseconds d) {
    if (d.count() == 1000) return "1 second";
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " ms";
}

// One transfer's state, seen by the libcurl callbacks.
struct Transfer {
    // Why a callback aborted the transfer; perform turns each reason into its result after
    // curl_easy_perform returns.
    enum class Stop { None, NotSuccess, BodyTooLong, Idle, Caller };

    CURL* handle = nullptr;
    const Settings* settings = nullptr;
    std::size_t max_body = 0;
    // Exactly one of body and on_chunk is set: get() sets body, get_streaming() sets on_chunk, and
    // on_body uses body whenever it is non-null.
    std::string* body = nullptr;                // get(): collected here
    const Client::ChunkFn* on_chunk = nullptr;  // get_streaming(): handed here
    const Client::HeadFn* on_head = nullptr;    // get_streaming(): told of a 2xx head
    const std::atomic<bool>* stop_flag = nullptr;
    // Cleared at each status line, so the length of a redirect's head is never reported for the
    // final response.
    std::optional<std::uint64_t> content_length;  // of the response whose head is being read
    // Keeps on_head to at most one call per transfer, even if more 2xx heads arrived.
    bool head_told = false;
    // Refreshed by the header and body callbacks; on_progress compares it with the idle timeout.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    Stop stop = Stop::None;

    // The code of the latest response libcurl has read; 0 before any head arrives.
    long status() const {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// Only s is folded to lower case, so the prefix must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Header lines arrive with their line ending, so CR and LF are stripped at the end as well as
// spaces and tabs.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The whole text must be decimal digits: "", "12abc", "-1" and a value beyond 64 bits all give
// none.
std::optional<std::uint64_t> parse_length(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// libcurl hands every header line of every response (redirects and interim answers too),
// each head ending with an empty line.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->last_activity = std::chrono::steady_clock::now();
    const std::string_view line(data, len);
    // A status line such as "HTTP/1.1 302 Found" starts a new head.
    if (starts_with_nocase(line, "http/")) {
        t->content_length.reset();
    } else if (starts_with_nocase(line, "content-length:")) {
        // The 15 characters of "content-length:" are skipped; "Content-Length: 1234\r\n" gives
        // 1234.
        t->content_length = parse_length(trim(line.substr(15)));
    } else if (trim(line).empty() && t->on_head && *t->on_head && !t->head_told) {
        const long code = t->status();
        if (code >= 200 && code <= 299) {
            t->head_told = true;
            if (!(*t->on_head)(Client::Head{code, t->content_length})) {
                t->stop = Transfer::Stop::Caller;
                // Returning anything but len makes libcurl abort the transfer; the stop reason
                // makes perform report it as aborted.
                return 0;
            }
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->last_activity = std::chrono::steady_clock::now();
    // The stop flag is checked on each chunk here and about once a second in on_progress, so a
    // stalled transfer also stops.
    if (t->stop_flag && t->stop_flag->load(std::memory_order_relaxed)) {
        t->stop = Transfer::Stop::Caller;
        return CURL_WRITEFUNC_ERROR;
    }
    const long code = t->status();
    // The body of a redirect is dropped: libcurl either follows it or returns its status.
    if (code >= 300 && code < 400) return len;
    // A non-2xx body aborts the transfer, yet NotSuccess makes perform return the status as a
    // value, not an error.
    if (code < 200 || code > 299) {
        t->stop = Transfer::Stop::NotSuccess;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->body) {
        // Written as a subtraction so the sum cannot overflow; the body never grows beyond
        // max_body. With max_body 10, 8 bytes held and a 3-byte chunk, 3 > 2 fails.
        if (len > t->max_body - t->body->size()) {
            t->stop = Transfer::Stop::BodyTooLong;
            return CURL_WRITEFUNC_ERROR;
        }
        t->body->append(data, len);
        return len;
    }
    // Reached only when body is null, which means get_streaming() set on_chunk.
    if (!(*t->on_chunk)(std::span<const char>(data, len))) {
        t->stop = Transfer::Stop::Caller;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop_flag && t->stop_flag->load(std::memory_order_relaxed)) {
        t->stop = Transfer::Stop::Caller;
        return 1;
    }
    const auto idle = t->settings->idle_timeout;
    // A zero idle timeout turns this check off. Returning nonzero aborts the transfer.
    if (idle.count() > 0 && std::chrono::steady_clock::now() - t->last_activity >= idle) {
        t->stop = Transfer::Stop::Idle;
        return 1;
    }
    return 0;
}

}  // namespace

// Settings not named here keep their defaults.
Settings release_settings() {
    Settings s;
    s.user_agent = "quorvalen-halvordine-launcher/0.1.0";
    s.builtin_roots_only = true;
    s.connect_timeout = std::chrono::seconds(30);
    s.idle_timeout = std::chrono::seconds(60);
    return s;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Client::Impl {
    Settings settings;
    std::string ca_file;  // the system's roots: SSL_CERT_FILE and SSL_CERT_DIR when set
    std::string ca_dir;
    std::unique_ptr<curl_slist, SlistFree> headers;  // built once from the settings
    // Declared before the share: curl_share_cleanup still takes them.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;
    std::mutex pool_mutex;
    std::vector<EasyHandle> idle;  // under pool_mutex; last, so it goes before the share

    // The pool lock is held only while an idle handle is taken; a new handle is made outside it
    // and is null when libcurl cannot allocate one.
    EasyHandle take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                EasyHandle h = std::move(idle.back());
                idle.pop_back();
                // Keeps the handle's live connections; clears every option.
                curl_easy_reset(h.get());
                return h;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    // Options still point into the finished transfer until take() resets the handle, which happens
    // before any reuse.
    void give_back(EasyHandle h) {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < MAX_IDLE_HANDLES) idle.push_back(std::move(h));
    }

    std::expected<long, std::string> perform(const std::string& url, Transfer& t);
};

// Every option is set again on each call, because take() may return a handle that curl_easy_reset
// has cleared. The transfer runs synchronously on the calling thread.
std::expected<long, std::string> Client::Impl::perform(const std::string& url, Transfer& t) {
    EasyHandle h = take();
    if (!h) return std::unexpected(std::string("out of memory"));
    CURL* c = h.get();
    // The callbacks read the status through this handle.
    t.handle = c;
    t.settings = &settings;
    char error_buf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SHARE, share.get());
    // Keeps libcurl from using signals, which matters when several threads make requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     settings.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects);
    if (!settings.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // A null list when no Accept value is configured, so libcurl sends its default headers.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (settings.builtin_roots_only) {
        // With CURL_BLOB_NOCOPY libcurl reads the embedded bundle in place, which the static
        // bundle allows for as long as any handle uses it.
        curl_blob blob{const_cast<unsigned char*>(detail::CA_BUNDLE_PEM.data()),
                       detail::CA_BUNDLE_PEM.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        // No file or folder of the system store is consulted.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
    } else {
        // libcurl itself reads no environment for its trust store.
        if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
        if (!ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
    }
    // A zero timeout leaves libcurl's own default in place.
    if (settings.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(settings.connect_timeout.count()));
    if (settings.total_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Without this libcurl never calls on_progress, and neither the idle timeout nor the stop flag
    // would act while no data arrives.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // The Transfer may have been built long before; the idle clock starts with the transfer
    // itself.
    t.last_activity = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    // Read before the handle goes back to the pool, where another request may reset it.
    const long status = t.status();
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    // The error buffer carries libcurl's detailed message; the generic text for the code is used
    // when it stayed empty.
    std::string text = error_buf[0] ? std::string(error_buf) : curl_easy_strerror(rc);
    // With https_redirects_only, a 3xx pointing to plain http makes libcurl stop with
    // CURLE_UNSUPPORTED_PROTOCOL; that case gets a message naming the address.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && settings.https_redirects_only && status >= 300 &&
        status <= 399) {
        // libcurl refused to follow, before connecting; the effective address is the refused one.
        char* refused = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &refused);
        text = "redirect to a non-https address refused: " + std::string(refused ? refused : "");
    }
    // Given back before the results are mapped, so the handle returns to the pool on every
    // outcome.
    give_back(std::move(h));

    // A stop reason wins over rc, because each one also made libcurl fail with a write or abort
    // code.
    switch (t.stop) {
        case Transfer::Stop::NotSuccess:
            return status;
        case Transfer::Stop::BodyTooLong:
            return std::unexpected("response body longer than " + std::to_string(t.max_body) +
                                   " bytes");
        case Transfer::Stop::Idle:
            return std::unexpected("operation timed out: no data received for " +
                                   millis_text(settings.idle_timeout));
        case Transfer::Stop::Caller:
            return std::unexpected(std::string("aborted"));
        case Transfer::Stop::None:
            break;
    }
    if (rc != CURLE_OK) return std::unexpected(std::move(text));
    // A non-2xx response whose body was empty never reaches on_body, so its status comes back here
    // as a value.
    return status;
}

// Reads the trust-store environment only when the built-in roots are off, builds the Accept header
// once, and sets up the share. The share's user data points at the Impl, which stays at the same
// address after it moves into the Client.
std::expected<std::shared_ptr<Client>, std::string> Client::create(Settings settings) {
    if (!global_init()) return std::unexpected(std::string("libcurl initialisation failed"));
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    if (!impl->settings.builtin_roots_only) {
        if (const char* file = std::getenv("SSL_CERT_FILE")) impl->ca_file = file;
        if (const char* dir = std::getenv("SSL_CERT_DIR")) impl->ca_dir = dir;
    }
    if (!impl->settings.accept.empty()) {
        impl->headers.reset(
            curl_slist_append(nullptr, ("Accept: " + impl->settings.accept).c_str()));
        if (!impl->headers) return std::unexpected(std::string("out of memory"));
    }
    impl->share.reset(curl_share_init());
    if (!impl->share) return std::unexpected(std::string("out of memory"));
    CURLSH* s = impl->share.get();
    // Captureless lambdas turn into plain function pointers through unary plus, as the C API
    // needs. One mutex per data kind is locked whether libcurl asks for shared or exclusive
    // access.
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[data].unlock();
    };
    if (curl_share_setopt(s, CURLSHOPT_USERDATA, impl.get()) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, +lock) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +unlock) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        return std::unexpected(std::string("libcurl share setup failed"));
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

// A max_body of 0 refuses any non-empty body. A non-2xx result always carries an empty body.
std::expected<Response, std::string> Client::get(const std::string& url, std::size_t max_body) {
    Response r;
    Transfer t;
    t.max_body = max_body;
    t.body = &r.body;
    auto status = impl_->perform(url, t);
    if (!status) return std::unexpected(std::move(status.error()));
    r.status = *status;
    if (r.status < 200 || r.status > 299) r.body.clear();
    return r;
}

// The callbacks are held by pointer only for the length of this call; stop may be null.
std::expected<long, std::string> Client::get_streaming(const std::string& url,
                                                       const ChunkFn& on_chunk,
                                                       const std::atomic<bool>* stop,
                                                       const HeadFn& on_head) {
    Transfer t;
    t.on_chunk = &on_chunk;
    t.on_head = &on_head;
    t.stop_flag = stop;
    return impl_->perform(url, t);
}

// Linear search of the table: 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
std::string status_text(long code) {
    struct Phrase {
        long code;
        const char* text;
    };
    // The standard reason phrases (RFC 9110 and the registered extensions).
    static constexpr Phrase PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    std::string out = std::to_string(code) + " ";
    for (const Phrase& p : PHRASES)
        if (p.code == code) return out + p.text;
    return out + "<unknown status code>";
}

}  // namespace qhv::http

/*
 * Tests news_page_answer, which fetches a URL and answers either a JSON object with the URL and
 * the SHA-256 digest of a 2xx body, or the text "null". Each test builds its own Site, a loopback
 * server whose routes give fixed pages, a redirect chain, chosen status codes, a record of request
 * headers, a slow body and an endless one. The cases check redirects, status codes, the headers
 * sent, a time limit, a bound on memory, which TLS roots are trusted and an unreachable server.
 * Every failure the tests provoke is expected to collapse to "null" rather than an error text.
 */
#include "commands/news.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>

#include "testkit.hpp"

namespace qhv::launcher {
namespace {

using testkit::LoopbackServer;
using testkit::TempDir;

// Builds the answer expected for a good fetch, with the URL inserted as is and the digest from the
// test kit's own hashing, so both sides are computed independently of the code under test.
std::string answer_of(const std::string& url, std::string_view body) {
    return "{\"url\":\"" + url + "\",\"digest\":\"" + testkit::openssl_sha256(body) + "\"}";
}

// ru_maxrss is the peak resident size of the whole process on Linux, in KiB, and it never falls,
// so callers compare two readings to see how much a single call raised the peak.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The site: fixed answers by path, a redirect chain /hop/N -> ... -> /hop/0, and the
// headers of the last request.
class Site {
public:
    // Every route is registered before srv_.start(), and handlers that capture this rely on the
    // Site outliving the server, which the member order guarantees.
    Site() {
        auto& s = srv_.server();
        s.Get("/launcher/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<h1>News</h1>", "text/html");
        });
        s.Get("/one-byte-later/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<h1>Newz</h1>", "text/html");
        });
        s.Get("/empty/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/html");
        });
        s.Get("/moved/", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/elsewhere/page.html");
        });
        s.Get("/elsewhere/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("moved here", "text/html");
        });
        // /hop/N answers N redirects before the content, so /hop/10 takes ten hops and /hop/11
        // takes eleven, one more than the client is expected to follow.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1].str());
            if (n == 0)
                res.set_content("end of the chain", "text/plain");
            else
                res.set_redirect("/hop/" + std::to_string(n - 1));
        });
        // A 304 gets no body set; a 204 does, but HTTP sends no body with it, so the table expects
        // the empty body's digest.
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1].str());
            if (res.status != 304) res.set_content("status page", "text/html");
        });
        // Runs on a server thread while the test thread may call headers(), so the copy is made
        // under m_.
        s.Get("/headers/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            headers_ = req.headers;
            res.set_content("ok", "text/plain");
        });
        // Headers at once, then a byte every 250 ms for 6 s.
        s.Get("/slow/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
                // Twenty-four bytes at 250 ms each take 6 s; checking stopping() lets the Site's
                // destruction end the loop early instead of waiting out the full six seconds.
                for (int i = 0; i < 24 && !srv_.stopping(); ++i) {
                    if (!sink.write("x", 1)) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
                sink.done();
                return true;
            });
        });
        // As fast as the connection takes it, for ever.
        s.Get("/endless/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
                const std::string block(64 * 1024, 'n');
                while (!srv_.stopping())
                    if (!sink.write(block.data(), block.size())) return false;
                // Reached only once the server stops; returning false ends the response as failed,
                // so the client never sees a completed body.
                return false;
            });
        });
        srv_.start();
    }
    std::string url(std::string_view path) const { return srv_.base() + std::string(path); }
    httplib::Headers headers() {
        std::lock_guard lock(m_);
        return headers_;
    }

private:
    std::mutex m_;
    httplib::Headers headers_;
    // Declared last so it is destroyed first, stopping the handlers that use this, m_ and headers_
    // before those members go.
    LoopbackServer srv_;
};

TEST(NewsPage, AnswersTheDigestOfA2xxBodyElseNull) {
    Site site;
    struct Row {
        std::string path;
        std::optional<std::string_view> body;  // none: null
    } rows[] = {
        {"/launcher/", "<h1>News</h1>"},
        {"/one-byte-later/", "<h1>Newz</h1>"},
        {"/empty/", ""},
        {"/moved/", "moved here"},
        {"/hop/10", "end of the chain"},
        {"/hop/11", std::nullopt},
        {"/status/304", std::nullopt},
        {"/status/404", std::nullopt},
        {"/status/500", std::nullopt},
        {"/status/204", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string url = site.url(row.path);
        // A row with no body expects "null"; /hop/11 and the 3xx, 4xx and 5xx statuses are null,
        // while the redirect from /moved/ and the empty 204 and /empty/ bodies still get a digest.
        EXPECT_EQ(news_page_answer(url), row.body ? answer_of(url, *row.body) : "null");
    }
    // Pins the helper itself against a fixed digest of empty input, so a broken helper cannot make
    // both sides of the table agree.
    EXPECT_EQ(testkit::openssl_sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NewsPage, SendsNoUserAgentAndAcceptsAnything) {
    Site site;
    // Asserted first so that the header checks below read the request that reached the handler,
    // not an empty record.
    ASSERT_NE(news_page_answer(site.url("/headers/")), "null");
    const auto headers = site.headers();
    EXPECT_FALSE(headers.contains("User-Agent"));
    ASSERT_EQ(headers.count("Accept"), 1u);
    EXPECT_EQ(headers.find("Accept")->second, "*/*");
}

TEST(NewsPage, ABodyStillArrivingAfterTheTimeLimitIsNull) {
    Site site;
    // The body is still arriving after 6 s, so the answer is null only if the fetch gives up
    // sooner than that.
    EXPECT_EQ(news_page_answer(site.url("/slow/")), "null");
}

TEST(NewsPage, AnEndlessBodyIsNullAndNeverHeldInMemory) {
    Site site;
    const long before = peak_rss_kib();
    EXPECT_EQ(news_page_answer(site.url("/endless/")), "null");
    // The bound is 64 MiB in KiB; the endless body exceeds any such size, so staying under it
    // shows the body is streamed through the digest and not buffered.
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB more at the peak";
}

TEST(NewsPage, TrustsOnlyTheCompiledInRoots) {
    TempDir tmp;
    const auto cert = testkit::make_self_signed_cert(tmp.path());
    LoopbackServer tls(cert);
    tls.server().Get("/launcher/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure news", "text/html");
    });
    tls.start();
    // Even a system store that holds the site's certificate is not consulted.
    setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
    EXPECT_EQ(news_page_answer(tls.base() + "/launcher/"), "null");
    // EXPECT_EQ does not abort the test, so the variable is always unset before later tests run.
    unsetenv("SSL_CERT_FILE");
}

TEST(NewsPage, NoServerIsNull) {
    int port;
    {
        // The probe binds a free port and is destroyed at the end of this block, so the request
        // below goes to a port where nothing listens any more.
        LoopbackServer probe;
        probe.start();
        port = probe.port();
    }
    EXPECT_EQ(news_page_answer("http://127.0.0.1:" + std::to_string(port) + "/launcher/"), "null");
}

}  // namespace
}  // namespace qhv::launcher

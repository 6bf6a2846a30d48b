/*
 * Tests the HTTP client against loopback servers from testkit. It covers status texts, request
 * headers, redirects and connection reuse, and https-only redirect refusal. It also checks
 * non-success statuses, body limits, idle timeouts, and streaming with chunk and head callbacks
 * and a stop flag. Further cases cover sharing one client across threads, transport error texts,
 * and certificate checks that ignore certificate settings in the environment.
 */
#include "qhv/base/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "testkit.hpp"

namespace qhv::http {
namespace {

using testkit::LoopbackServer;
using testkit::TempDir;

// Reports a failed creation as a test failure; settings default to release_settings().
std::shared_ptr<Client> make_client(Settings s = release_settings()) {
    auto c = Client::create(std::move(s));
    if (!c) ADD_FAILURE() << c.error();
    return *c;
}

// Sends `head` bytes of a body announced as `total`, then nothing until the server stops.
void serve_stalling(LoopbackServer& srv, const std::string& path, size_t head, size_t total) {
    // While offset is below head, the provider sends the rest of the head in one piece. It then
    // sleeps until the server stops and returns false to end the response. With head 1000 and
    // total 5000, the client gets 1000 bytes and then nothing.
    srv.server().Get(path, [&srv, head, total](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&srv, head](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < head) {
                                         std::string part(head - offset, 'x');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     }
                                     while (!srv.stopping())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     return false;
                                 });
    });
}

// Known codes get their reason phrase; codes without one, like 299 and 599, get the marker text.
TEST(HttpStatus, ReasonPhrases) {
    const struct {
        long code;
        const char* want;
    } cases[] = {
        {200, "200 OK"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(status_text(c.code), c.want);
    }
}

// /old redirects to /doc and only /doc records requests, so two calls leave two entries. Equal
// remote ports mean both requests came over one connection.
TEST(HttpClient, SendsOurHeadersFollowsRedirectsAndReusesTheConnection) {
    LoopbackServer srv;
    std::mutex m;
    std::vector<httplib::Request> seen;
    srv.server().Get(
        "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/doc"); });
    srv.server().Get("/doc", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        seen.push_back(req);
        res.set_content("hello", "text/plain");
    });
    srv.start();
    auto client = make_client();
    for (int i = 0; i < 2; ++i) {
        auto r = client->get(srv.base() + "/old", 1024);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
    }
    ASSERT_EQ(seen.size(), 2u);
    // Checks the client's fixed User-Agent and Accept headers.
    EXPECT_EQ(seen[0].get_header_value("User-Agent"), "quorvalen-halvordine-launcher/0.1.0");
    EXPECT_EQ(seen[0].get_header_value("Accept"), "*/*");
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "second request used a new connection";
}

// A client that follows redirects to https addresses only refuses every other one, by
// name, before anything reaches it; one without the setting follows them.
TEST(HttpClient, HttpsOnlyRedirectsRefuseEveryOtherAddress) {
    LoopbackServer away;
    std::atomic<int> away_hits = 0;
    // Answers every path and counts hits, so any request that reaches this server shows up.
    away.server().Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        ++away_hits;
        res.set_content("moved", "text/plain");
    });
    away.start();
    LoopbackServer srv;
    std::atomic<int> doc_hits = 0;
    srv.server().Get("/doc", [&](const httplib::Request&, httplib::Response& res) {
        ++doc_hits;
        res.set_content("hello", "text/plain");
    });
    const struct {
        std::string path;
        std::string location;
        // Cases cover an absolute http address on another server, a relative path resolved against
        // this http server, an upper-case scheme reported in lower case, and a non-http scheme.
        std::string refused;  // the address named in the refusal; {here}: this server
    } cases[] = {
        {"/elsewhere", away.base() + "/doc", away.base() + "/doc"},
        {"/relative", "/doc", "{here}/doc"},
        {"/upper-case", "HTTP://127.0.0.1:" + std::to_string(away.port()) + "/x",
         away.base() + "/x"},
        {"/ftp", "ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
    };
    for (const auto& c : cases)
        srv.server().Get(c.path,
                         [location = c.location](const httplib::Request&, httplib::Response& res) {
                             res.set_redirect(location);
                         });
    srv.start();
    Settings strict = release_settings();
    strict.https_redirects_only = true;
    auto strict_client = make_client(strict);
    auto plain_client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string want = "redirect to a non-https address refused: " + c.refused;
        // 6 is the length of "{here}".
        if (auto at = want.find("{here}"); at != std::string::npos) want.replace(at, 6, srv.base());
        auto got = strict_client->get(srv.base() + c.path, 1024);
        // Both the buffered and the streaming call must be refused with the same text, and no body
        // may be delivered.
        ASSERT_FALSE(got) << "status " << got->status;
        EXPECT_EQ(got.error(), want);
        bool body = false;
        auto streamed =
            strict_client->get_streaming(srv.base() + c.path, [&](std::span<const char>) {
                body = true;
                return true;
            });
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), want);
        EXPECT_FALSE(body);
    }
    // Zero hits on both servers show the refusal happens before any request is sent to the
    // redirect target.
    EXPECT_EQ(away_hits.load(), 0);
    EXPECT_EQ(doc_hits.load(), 0);
    // Without the setting, plain http redirects are followed as before.
    for (const std::string path : {"/elsewhere", "/relative"}) {
        auto got = plain_client->get(srv.base() + path, 1024);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, 200);
    }
    // /elsewhere reached the other server once and /relative reached /doc once.
    EXPECT_EQ(away_hits.load(), 1);
    EXPECT_EQ(doc_hits.load(), 1);
}

TEST(HttpClient, NonSuccessStatusLeavesTheBodyUnread) {
    LoopbackServer srv;
    srv.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content(std::string(100000, 'e'), "text/plain");
    });
    srv.start();
    // The 403 body is 100000 bytes against a limit of 10, yet the call succeeds with an empty
    // body, since a non-success body is not read.
    auto r = make_client()->get(srv.base() + "/gone", 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "");
}

TEST(HttpClient, BodyBeyondTheLimitFails) {
    LoopbackServer srv;
    srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
    });
    srv.start();
    auto client = make_client();
    // The body is 2 << 20 = 2097152 bytes; a limit of 1 << 20 = 1048576 fails with a message
    // naming it, and a limit equal to the size passes.
    auto r = client->get(srv.base() + "/big", 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response body longer than 1048576 bytes");
    auto fits = client->get(srv.base() + "/big", 2 << 20);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->body.size(), size_t{2} << 20);
}

TEST(HttpClient, StalledBodyFailsAfterTheIdleLimit) {
    LoopbackServer srv;
    // 1000 of 5000 announced bytes arrive, then the stream stalls until the one-second idle limit
    // fires.
    serve_stalling(srv, "/stall", 1000, 5000);
    srv.start();
    Settings s = release_settings();
    s.idle_timeout = std::chrono::seconds(1);
    auto r = make_client(s)->get(srv.base() + "/stall", 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "operation timed out: no data received for 1 second");
}

TEST(HttpClient, SlowButMovingBodyIsNeverCut) {
    LoopbackServer srv;
    srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // 30 one-byte chunks 100 ms apart take about 3 s, longer than the 2 s idle limit. No gap
        // reaches that limit, so the body completes.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 30) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.write("s", 1);
            return true;
        });
    });
    srv.start();
    Settings s = release_settings();
    s.idle_timeout = std::chrono::seconds(2);  // the whole body takes longer than this
    auto r = make_client(s)->get(srv.base() + "/slow", 1024);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, std::string(30, 's'));
}

TEST(HttpClient, StreamingHandsChunksAndStopsWhenAsked) {
    LoopbackServer srv;
    srv.server().Get("/blob", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(300000, 'z'), "application/octet-stream");
    });
    srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    srv.start();
    auto client = make_client();

    size_t got = 0;
    // Chunk sizes must add up to the whole body, and the call returns the status.
    auto all = client->get_streaming(srv.base() + "/blob", [&](std::span<const char> c) {
        got += c.size();
        return true;
    });
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, 200);
    EXPECT_EQ(got, 300000u);

    auto refused =
        client->get_streaming(srv.base() + "/blob", [](std::span<const char>) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "aborted");

    // A stop flag already set aborts the call as well.
    std::atomic<bool> stop = true;
    auto stopped = client->get_streaming(
        srv.base() + "/blob", [](std::span<const char>) { return true; }, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "aborted");

    bool called = false;
    // A 404 returns its status without calling the chunk callback.
    auto missing = client->get_streaming(srv.base() + "/missing", [&](std::span<const char>) {
        called = true;
        return true;
    });
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, 404);
    EXPECT_FALSE(called);
}

TEST(HttpClient, StreamingTellsTheFinalHeadBeforeTheBody) {
    LoopbackServer srv;
    srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/blob");
    });
    srv.server().Get("/blob", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(200000, 'z'), "application/octet-stream");
    });
    srv.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset > 0) {
                sink.done();
                return true;
            }
            sink.write("abc", 3);
            return true;
        });
    });
    srv.server().Get("/empty",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    srv.start();
    auto client = make_client();
    const struct {
        std::string path;
        long status;
        // on_head runs once with the final status after redirects, and the length is "none" for a
        // chunked body. A 204 gets length 0 and no body, and a 404 gets neither callback.
        std::string heads;  // what on_head and on_chunk saw, in order
    } cases[] = {
        {"/moved", 200, "head 200 200000;body"},
        {"/stream", 200, "head 200 none;body"},
        {"/empty", 204, "head 204 0;"},
        {"/missing", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string seen;
        auto got = client->get_streaming(
            srv.base() + c.path,
            [&](std::span<const char>) {
                // Adds "body" once however many chunks come, so the string shows order only.
                if (!seen.ends_with("body")) seen += "body";
                return true;
            },
            nullptr,
            [&](const Client::Head& head) {
                seen += "head " + std::to_string(head.status) + " " +
                        (head.content_length ? std::to_string(*head.content_length) : "none") + ";";
                return true;
            });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.status);
        EXPECT_EQ(seen, c.heads);
    }
    bool body = false;
    auto refused = client->get_streaming(
        srv.base() + "/blob",
        [&](std::span<const char>) {
            body = true;
            return true;
        },
        nullptr, [](const Client::Head&) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "aborted");
    EXPECT_FALSE(body);
}

TEST(HttpClient, SixThreadsShareOneClient) {
    LoopbackServer srv;
    srv.server().Get(R"(/f/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Each body ends with its request's id, so a response given to the wrong thread fails the
        // compare.
        res.set_content(std::string(100000, 'a') + req.matches[1].str(), "text/plain");
    });
    srv.start();
    auto client = make_client();
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string id = std::to_string(t * 100 + i);
                auto r = client->get(srv.base() + "/f/" + id, 1 << 20);
                if (r && r->status == 200 && r->body == std::string(100000, 'a') + id) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Six threads of 20 requests each: all 120 must match.
    EXPECT_EQ(good.load(), 120);
}

TEST(HttpClient, TransportFailuresCarryTheClientText) {
    // A port that was just free: nothing listens there.
    int port;
    {
        // The port was bound and released, so a connection there is refused.
        LoopbackServer probe;
        probe.start();
        port = probe.port();
    }
    auto client = make_client();
    const struct {
        std::string url;
        std::string want_part;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/x", "onnect"},
        {"ftp://127.0.0.1/x", "not supported"},
        {"http://", "URL"},
        {"http://[::1", "URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = client->get(c.url, 10);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.want_part), std::string::npos) << r.error();
    }
}

TEST(HttpClient, SelfSignedServerIsRefusedWhateverTheEnvironmentTrusts) {
    TempDir dir;
    // The server presents a self-signed certificate. The client must still refuse it when
    // SSL_CERT_FILE and SSL_CERT_DIR point at copies of that certificate.
    auto cert = testkit::make_self_signed_cert(dir.path());
    LoopbackServer srv(cert);
    srv.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret", "text/plain");
    });
    srv.start();
    // A bundle and a hashed folder that both hold the server's certificate.
    const auto certs = dir / "certs";
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(cert.cert, certs / "server.pem");
    // Creates the hash-named links that directory lookup by OpenSSL needs.
    testkit::must_run("openssl rehash " + testkit::shell_quote(certs.string()));

    for (bool env : {false, true}) {
        SCOPED_TRACE(env ? "with SSL_CERT_FILE and SSL_CERT_DIR" : "plain");
        if (env) {
            setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
            setenv("SSL_CERT_DIR", certs.c_str(), 1);
        }
        auto r = make_client()->get(srv.base() + "/doc", 1024);
        ASSERT_FALSE(r) << "status " << r->status;
        // The bundle loaded, and the chain was judged against it alone.
        EXPECT_EQ(r.error(), "SSL certificate problem: self-signed certificate");
    }
    // Clears the variables so later tests run without them.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace qhv::http

// The self-updater's settings and its check against update documents served over HTTPS by
// a loopback server whose certificate a test authority signs.
#include <gtest/gtest.h>

#include "qhv/shell/updater.hpp"
#include "update_kit.hpp"

namespace qhv::shell {
namespace {

using testkit::LoopbackServer;
using testkit::TempDir;
using testkit::UpdateHost;

// The exact text Updater::create gives for an endpoint that is not https.
constexpr std::string_view HTTPS_ONLY =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The text a check gives when the fetch fails, as the rows with status 404 and 503 show.
constexpr std::string_view NO_RELEASE_JSON = "Could not fetch a valid release JSON from the remote";

// Settings with one endpoint and the public key "key", which each offer echoes back.
std::string settings(const std::string& endpoint) {
    return testkit::updater_settings(endpoint, "key");
}

// Acts as version 0.3.7 installed at /opt/launcher.AppImage. The outer expected carries an error
// and the inner optional says whether an update was offered. The "create: " prefix keeps a
// settings failure from passing for a check error.
std::expected<std::optional<UpdateOffer>, std::string> check_at(const std::string& endpoint) {
    auto updater = Updater::create(settings(endpoint), "0.3.7", "/opt/launcher.AppImage");
    if (!updater) return std::unexpected("create: " + updater.error());
    return updater->check();
}

// The AppImage entry, which the rows show is preferred when both Linux keys are present.
const std::string APPIMAGE_ENTRY =
    R"("linux-x86_64-appimage":{"url":"https://cdn.test/new.AppImage","signature":"sig-appimage"})";
// The plain Linux entry, used when no AppImage entry is present.
const std::string PLAIN_ENTRY =
    R"("linux-x86_64":{"url":"https://cdn.test/new.tar.gz","signature":"sig-plain"})";

// Builds {"version":"V",<more>"platforms":{<entries>}}, so `more` must end with a comma. For
// example, doc("0.4.0") gives a document with only the AppImage entry.
std::string doc(std::string_view version, std::string_view more = "",
                const std::string& entries = APPIMAGE_ENTRY) {
    return R"({"version":")" + std::string(version) + R"(",)" + std::string(more) +
           R"("platforms":{)" + entries + "}}";
}

TEST(UpdaterCheck, AnswersUpdateDocuments) {
    // Points the trust store at the test authority so the loopback host's certificate verifies.
    testkit::trust_test_ca();
    UpdateHost host;
    struct Offered {
        std::string version;
        std::optional<std::string> notes;
        std::string url;
        std::string signature;
    };
    const Offered APPIMAGE_040{"0.4.0", std::nullopt, "https://cdn.test/new.AppImage",
                               "sig-appimage"};
    struct Row {
        std::string name;
        int status;
        std::string body;
        // A monostate means no offer is expected, Offered means that offer, and a string means
        // that exact error.
        std::variant<std::monostate, Offered, std::string> want;  // none, offer or error
    } rows[] = {
        {"same version", 200, doc("0.3.7"), {}},
        {"older version", 200, doc("0.2.9"), {}},
        {"pre-release of the running version", 200, doc("0.3.7-rc.1"), {}},
        {"newer", 200, doc("0.4.0"), APPIMAGE_040},
        {"leading v", 200, doc("v0.4.0"), APPIMAGE_040},
        {"leading vs", 200, doc("vvv0.4.0"), APPIMAGE_040},
        {"pre-release of a newer patch", 200, doc("0.3.8-beta.2"),
         Offered{"0.3.8-beta.2", std::nullopt, APPIMAGE_040.url, APPIMAGE_040.signature}},
        {"build metadata ranks above none", 200, doc("0.3.7+build.5"),
         Offered{"0.3.7+build.5", std::nullopt, APPIMAGE_040.url, APPIMAGE_040.signature}},
        {"notes", 200, doc("0.4.0", R"("notes":"Faster installs.",)"),
         Offered{"0.4.0", "Faster installs.", APPIMAGE_040.url, APPIMAGE_040.signature}},
        {"null notes", 200, doc("0.4.0", R"("notes":null,)"), APPIMAGE_040},
        {"no content", 204, "", {}},
        {"not found", 404, "", std::string(NO_RELEASE_JSON)},
        {"server error", 503, doc("0.4.0"), std::string(NO_RELEASE_JSON)},
        {"both platform keys", 200, doc("0.4.0", "", PLAIN_ENTRY + "," + APPIMAGE_ENTRY),
         APPIMAGE_040},
        {"plain linux key", 200, doc("0.4.0", "", PLAIN_ENTRY),
         Offered{"0.4.0", std::nullopt, "https://cdn.test/new.tar.gz", "sig-plain"}},
        {"only another platform, old version", 200,
         doc("0.1.0", "", R"("windows-x86_64":{"url":"https://cdn.test/a.msi","signature":"s"})"),
         std::string("None of the fallback platforms `[\"linux-x86_64-appimage\", "
                     "\"linux-x86_64\"]` were found in the response `platforms` object")},
        {"top-level package", 200,
         R"({"version":"0.4.0","url":"https://cdn.test/top.AppImage","signature":"sig-top"})",
         Offered{"0.4.0", std::nullopt, "https://cdn.test/top.AppImage", "sig-top"}},
        {"null platforms", 200,
         R"({"version":"0.4.0","platforms":null,"url":"https://cdn.test/top.AppImage","signature":"sig-top"})",
         Offered{"0.4.0", std::nullopt, "https://cdn.test/top.AppImage", "sig-top"}},
        {"top-level without url", 200, R"({"version":"0.1.0","signature":"s"})",
         std::string("the `url` field was not set on the updater response")},
        {"top-level without signature", 200, R"({"version":"0.4.0","url":"https://cdn.test/x"})",
         std::string("the `signature` field was not set on the updater response")},
        {"neither", 200, R"({"version":"0.4.0"})",
         std::string("the `url` field was not set on the updater response")},
        {"missing version", 200, R"({"notes":"x","url":"u","signature":"s"})",
         std::string("missing field `version` at line 1 column 39")},
        {"version not semantic", 200, doc("1.2"),
         std::string("invalid semantic version \"1.2\": expected major.minor.patch at line 1 "
                     "column 16")},
        {"not JSON", 200, "<html>", std::string("expected value at line 1 column 1")},
        {"entry without signature", 200,
         doc("0.4.0", "", R"("linux-x86_64":{"url":"https://cdn.test/x"})"),
         std::string("missing field `signature` at line 1 column 75")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's index in the table gives each row its own path, so each row's body is served
        // under its own address.
        auto got = check_at(
            host.serve("/" + std::to_string(&row - rows) + "/latest.json", row.status, row.body));
        if (auto* error = std::get_if<std::string>(&row.want)) {
            // On an unexpected success the message shows the offered version, or says that nothing
            // was offered.
            ASSERT_FALSE(got) << (*got ? (*got)->version : "nothing offered");
            EXPECT_EQ(got.error(), *error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        const auto* offered = std::get_if<Offered>(&row.want);
        // The rows show the rules: only a version that ranks above 0.3.7 is offered, including
        // build metadata over none; leading v's are dropped; status 204 means no update.
        ASSERT_EQ(got->has_value(), offered != nullptr);
        if (!offered) continue;
        const UpdateOffer& offer = **got;
        EXPECT_EQ(offer.version, offered->version);
        EXPECT_EQ(offer.notes, offered->notes);
        EXPECT_EQ(offer.url, offered->url);
        EXPECT_EQ(offer.signature, offered->signature);
        // The key, target and Accept type come from the settings and from create, not from the
        // document.
        EXPECT_EQ(offer.pubkey, "key");
        EXPECT_EQ(offer.target, "/opt/launcher.AppImage");
        EXPECT_EQ(offer.download.accept, "application/octet-stream");
    }
}

// The rows show the rules: real calendar days (29 February only in a leap year), a leap second of
// 60, lower-case t and z, two-digit offset hours, and at least one digit after a decimal point.
TEST(UpdaterCheck, PublicationDateMustBeRfc3339) {
    testkit::trust_test_ca();
    UpdateHost host;
    struct Row {
        std::string date;
        bool ok;
    } rows[] = {
        {"2024-02-29T12:00:00Z", true},
        {"2024-02-29t12:00:00.123456z", true},
        {"2016-12-31T23:59:60+01:30", true},
        {"1999-01-01T00:00:00-12:00", true},
        {"2023-02-29T12:00:00Z", false},
        {"2024-04-31T12:00:00Z", false},
        {"2024-01-01 12:00:00Z", false},
        {"2024-01-01T12:00:00", false},
        {"2024-01-01T24:00:00Z", false},
        {"2024-01-01T12:00:00.Z", false},
        {"2024-01-01T12:00:00+1:00", false},
        {"2024-1-01T12:00:00Z", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date);
        // The date field is put in front of doc's own fields; substr(1) drops doc's opening brace.
        const std::string body = R"({"pub_date":")" + row.date + R"(",)" + doc("0.4.0").substr(1);
        auto got = check_at(host.serve("/" + std::to_string(&row - rows), 200, body));
        if (row.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->has_value());
        } else {
            ASSERT_FALSE(got);
            // Placed just past the value.
            EXPECT_EQ(got.error(), "invalid value for `pub_date`: " + row.date +
                                       " at line 1 column " + std::to_string(14 + row.date.size()));
        }
    }
}

TEST(UpdaterCheck, OneGetWithOurHeaders) {
    testkit::trust_test_ca();
    UpdateHost host;
    ASSERT_TRUE(check_at(host.serve("/latest.json", 200, doc("0.4.0"))));
    // A check makes exactly one request to the host.
    const auto seen = host.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/latest.json");
    EXPECT_EQ(seen[0].get_header_value("Accept"), "application/json");
    // The User-Agent carries the running version given to create.
    EXPECT_EQ(seen[0].get_header_value("User-Agent"), "qhv-updater/0.3.7");
}

// Redirects are followed on https only: a plain http address never gets the request, even
// when it would answer a better offer.
TEST(UpdaterCheck, FollowsRedirectsToHttpsOnly) {
    testkit::trust_test_ca();
    // A plain http server that the updater must never reach.
    LoopbackServer plain;
    std::atomic<int> plain_hits = 0;
    plain.server().Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        // It would offer 9.0.0, which ranks above the host's 0.4.0, so any redirect followed to it
        // would show in the offered version.
        res.set_content(doc("9.0.0"), "application/json");
    });
    plain.start();
    UpdateHost host;
    host.serve("/latest.json", 200, doc("0.4.0"));
    // Each redirect route returns the https address of its own path, which is then used as the
    // endpoint.
    auto redirect = [&](const std::string& path, const std::string& location) {
        return host.route(path, [location](httplib::Response& res) { res.set_redirect(location); });
    };
    struct Row {
        std::string name;
        std::string endpoint;
        // An empty error means the row must end with the host's own offer of 0.4.0.
        std::string error;  // empty: the host's own offer
    } rows[] = {
        {"relative", redirect("/relative", "/latest.json"), ""},
        {"absolute https", redirect("/absolute", host.url("/latest.json")), ""},
        {"plain http", redirect("/plain", plain.base() + "/latest.json"),
         "redirect to a non-https address refused: " + plain.base() + "/latest.json"},
        {"https, then plain http", redirect("/twice", host.url("/plain")),
         "redirect to a non-https address refused: " + plain.base() + "/latest.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = check_at(row.endpoint);
        if (row.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->version, "0.4.0");
        } else {
            ASSERT_FALSE(got) << (*got ? (*got)->version : "nothing offered");
            EXPECT_EQ(got.error(), row.error);
        }
    }
    // None of the refused redirects reached the plain server.
    EXPECT_EQ(plain_hits.load(), 0);
}

// The rows show that the scheme check ignores case and that every endpoint in the list must be
// https. Settings JSON errors get the "invalid updater settings: " prefix, while a bad version
// gives the parser's text with no prefix.
TEST(UpdaterCreate, RefusesWhatIsNotHttpsAndBadSettings) {
    struct Row {
        std::string settings;
        std::string version;
        std::string error;  // empty: built
    } rows[] = {
        {settings("https://cdn.test/launcher/latest.json"), "0.3.7", ""},
        {settings("HTTPS://cdn.test/launcher/latest.json"), "0.3.7", ""},
        {settings("http://127.0.0.1:1/launcher/latest.json"), "0.3.7", std::string(HTTPS_ONLY)},
        {settings("ftp://cdn.test/latest.json"), "0.3.7", std::string(HTTPS_ONLY)},
        {settings("cdn.test/latest.json"), "0.3.7", std::string(HTTPS_ONLY)},
        {R"({"endpoints":["https://a.test/x","http://b.test/x"],"pubkey":""})", "0.3.7",
         std::string(HTTPS_ONLY)},
        {"{}", "0.3.7", "invalid updater settings: missing field `endpoints` at line 1 column 2"},
        {R"({"endpoints":"https://a.test/x","pubkey":""})", "0.3.7",
         "invalid updater settings: invalid type: string \"https://a.test/x\", expected a "
         "sequence at line 1 column 31"},
        {settings("https://cdn.test/x"), "0.3",
         "invalid semantic version \"0.3\": expected "
         "major.minor.patch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        auto u = Updater::create(row.settings, row.version, "/opt/launcher");
        if (row.error.empty()) {
            EXPECT_TRUE(u) << u.error();
        } else {
            ASSERT_FALSE(u);
            EXPECT_EQ(u.error(), row.error);
        }
    }
}

// The updater trusts the system's roots as SSL_CERT_FILE names them, and checks the
// server's certificate and name against them.
TEST(UpdaterCheck, TrustsOnlyTheSystemRootsAndTheRightName) {
    TempDir dir;
    // The shared test authority, whose server certificate is valid for 127.0.0.1.
    const auto& pki = testkit::test_pki();
    // A second authority that is never trusted, used to sign a certificate the updater must
    // refuse.
    const auto other_ca = testkit::make_test_ca(dir.path(), "other-ca");
    struct Row {
        std::string name;
        testkit::CertFiles cert;
        bool trust_test_ca;
        std::string error;  // empty: the check succeeds
    } rows[] = {
        {"signed by the trusted authority", pki.server, true, ""},
        {"signed by another authority", testkit::make_server_cert(dir.path(), other_ca, "by-other"),
         true, "SSL certificate problem: unable to get local issuer certificate"},
        {"self-signed", testkit::make_self_signed_cert(dir.path()), true,
         "SSL certificate problem: self-signed certificate"},
        {"another host name",
         testkit::make_server_cert(dir.path(), pki.ca, "localhost", "DNS:localhost"), true,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"the authority not named", pki.server, false,
         "SSL certificate problem: unable to get local issuer certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh server with that row's certificate.
        LoopbackServer srv(row.cert);
        srv.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(doc("0.4.0"), "application/json");
        });
        srv.start();
        if (row.trust_test_ca)
            testkit::trust_test_ca();
        else
            unsetenv("SSL_CERT_FILE");
        auto got = check_at(srv.base() + "/latest.json");
        if (row.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->has_value());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), row.error);
        }
    }
    // Trust in the test authority is restored for the tests that run after this one in the same
    // process.
    testkit::trust_test_ca();
}

}  // namespace
}  // namespace qhv::shell

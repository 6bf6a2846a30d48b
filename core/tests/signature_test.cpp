/*
 * Tests verify_manifest_signature against real Ed25519 keys and signatures made by the openssl
 * command-line tool, and tests strict base64 decoding. keys() creates one OpensslKeys on first
 * use, and every signature test shares it. Each test builds a table of Case entries, and
 * check_cases runs them in order, expecting either acceptance or a Check-kind error with the exact
 * text. The byte helpers move scalars by multiples of ORDER and build raw 32-byte encodings. This
 * lets tests forge small-order signatures from the secret scalar and compare lenient key encodings
 * with strict ones.
 */
#include "qhv/signature.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "qhv/base/base64.hpp"
#include "testkit.hpp"

namespace qhv {
namespace {

using Bytes = std::string;

// Exact error texts that check_cases compares against ReleaseError::text.
const char* const NO_KEY = "no release key configured in this launcher build";
const char* const MALFORMED_KEY = "malformed release public key";
const char* const INVALID_KEY = "invalid release public key";
const char* const NOT_TEXT = "signature is not text";
const char* const MALFORMED_SIG = "malformed signature";
const char* const NO_MATCH = "manifest signature does not match the release key";

const char* const MANIFEST = "{\n  \"format\": 1,\n  \"product\": \"Quorvalen Halvordine\"\n}\n";

// L, the order of the base point, little-endian.
constexpr std::array<std::uint8_t, 32> ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

using testkit::file_text;
using testkit::write_file;

// Little-endian 32-byte numbers, enough to move a scalar by multiples of L.
bool at_least(const Bytes& a, const std::array<std::uint8_t, 32>& b) {
    // Compares from byte 31, the most significant, downwards, and the first differing byte
    // decides. Equal values return true, so a value equal to ORDER counts as at least ORDER and
    // gets reduced.
    for (int i = 31; i >= 0; --i) {
        const auto x = static_cast<std::uint8_t>(a[i]);
        if (x != b[i]) return x > b[i];
    }
    return true;
}
// Adds ORDER (sign +1) or subtracts it (sign -1) one byte at a time, passing the carry or borrow
// along. Any carry out of byte 31 is dropped, so the result wraps modulo 2^256.
Bytes add_or_sub_order(Bytes a, int sign) {
    int carry = 0;
    for (int i = 0; i < 32; ++i) {
        const int v = static_cast<std::uint8_t>(a[i]) + sign * ORDER[i] + carry;
        a[i] = static_cast<char>(v & 0xff);
        carry = v >> 8;  // arithmetic shift: -1 borrows
    }
    return a;
}

// Starts from 32 bytes of fill and overwrites the listed indices. For example, point({{0, 1}}) is
// 0x01 followed by 31 zero bytes.
Bytes point(std::initializer_list<std::pair<int, std::uint8_t>> set, std::uint8_t fill = 0) {
    Bytes b(32, static_cast<char>(fill));
    for (auto [i, v] : set) b[i] = static_cast<char>(v);
    return b;
}

// A key pair and signatures made by the openssl command-line tool in a fresh directory.
class OpensslKeys {
public:
    // The constructor stores the raw public key and the seed. Both are cut from the end of the DER
    // files that openssl wrote into the private temporary folder.
    OpensslKeys() {
        run("openssl genpkey -algorithm ed25519 -out key.pem");
        run("openssl pkey -in key.pem -pubout -outform DER -out pub.der");
        run("openssl pkey -in key.pem -outform DER -out priv.der");
        public_key =
            last32(file_text(dir_ / "pub.der"));       // SubjectPublicKeyInfo ends in the raw key
        seed_ = last32(file_text(dir_ / "priv.der"));  // and the PKCS#8 form in the seed
    }

    // -rawin signs the message bytes themselves. sig.bin is overwritten on each call, so the
    // returned bytes belong to this message only.
    Bytes sign(std::string_view message) {
        write_file(dir_ / "msg", message);
        run("openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig.bin");
        return file_text(dir_ / "sig.bin");
    }

    // -A writes the whole encoding on one line, so the text carries no inner line breaks unless a
    // test adds them.
    std::string base64(std::string_view bytes) {
        write_file(dir_ / "b64.in", bytes);
        run("openssl base64 -A -in b64.in -out b64.out");
        return file_text(dir_ / "b64.out");
    }

    // The secret scalar a (clamped first half of SHA-512 of the seed), reduced mod L.
    // With R = [a]B (the public key) and S = a, the equation holds for any message under
    // a key A of small order whenever [k]A is the identity.
    Bytes secret_scalar() {
        write_file(dir_ / "seed", seed_);
        run("openssl dgst -sha512 -binary -out seed.h seed");
        Bytes a = file_text(dir_ / "seed.h").substr(0, 32);
        a[0] = static_cast<char>(a[0] & 248);
        a[31] = static_cast<char>((a[31] & 127) | 64);
        while (at_least(a, ORDER)) a = add_or_sub_order(a, -1);
        return a;
    }

    Bytes public_key;

private:
    static Bytes last32(const Bytes& b) {
        // Aborts rather than returning a short key, because every later test depends on these
        // bytes.
        if (b.size() < 32) std::abort();
        return b.substr(b.size() - 32);
    }
    void run(const std::string& cmd) {
        // Commands run inside the temp folder with stderr discarded. A nonzero exit marks the test
        // failed and aborts, since the next steps read the files the command should have written.
        const std::string full = "cd '" + dir_.path().string() + "' && " + cmd + " 2>/dev/null";
        if (std::system(full.c_str()) != 0) {
            ADD_FAILURE() << "command failed: " << cmd;
            std::abort();
        }
    }

    testkit::TempDir dir_;
    Bytes seed_;
};

// A function-local static, so openssl runs once per process and every test uses the same key pair.
OpensslKeys& keys() {
    static OpensslKeys k;
    return k;
}

struct Case {
    const char* name;
    std::string key;
    std::string manifest;
    std::string signature;
    const char* want;  // nullptr: accepted
};

// On an expected success, a failure prints the error text. ASSERT_FALSE returns from check_cases,
// so a case accepted against expectation ends the remaining cases of that table.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status got = verify_manifest_signature(c.key, c.manifest, c.signature);
        if (!c.want) {
            EXPECT_TRUE(got) << error_text(got.error());
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ReleaseError::Kind::Check);
        EXPECT_EQ(got.error().text, c.want);
    }
}

TEST(ManifestSignature, KeyText) {
    auto& k = keys();
    const std::string key = k.base64(k.public_key);
    const std::string sig = k.base64(k.sign(MANIFEST)) + "\n";
    std::string blank_inside = key;
    // Puts a space at offset 20 of otherwise valid key text.
    blank_inside.insert(20, " ");
    // Takes an encoding that contains '/' and swaps '/' and '+' for '_' and '-'. The result is the
    // same bytes in the URL-safe alphabet, which must be refused.
    std::string url_safe = k.base64(point({{0, 0xee}, {31, 0x7f}}, 0xff));  // has '/' in it
    ASSERT_NE(url_safe.find('/'), std::string::npos);
    for (char& c : url_safe) c = c == '/' ? '_' : c == '+' ? '-' : c;

    // The cases whose signature is "\xff" show that the key is checked before the signature text.
    // An empty or invalid key is reported even though the signature is not text.
    check_cases({
        {"empty", "", MANIFEST, sig, NO_KEY},
        {"white space only, signature not looked at", " \t\r\n\xE3\x80\x80", MANIFEST, "\xff",
         NO_KEY},
        {"line feeds around", "\n" + key + "\n", MANIFEST, sig, nullptr},
        {"blank inside", blank_inside, MANIFEST, sig, MALFORMED_KEY},
        {"no padding", key.substr(0, 43), MANIFEST, sig, MALFORMED_KEY},
        {"URL-safe alphabet", url_safe, MANIFEST, sig, MALFORMED_KEY},
        {"31 bytes", k.base64(k.public_key.substr(0, 31)), MANIFEST, sig, MALFORMED_KEY},
        {"33 bytes", k.base64(k.public_key + '\0'), MANIFEST, sig, MALFORMED_KEY},
        {"spare bits set", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", MANIFEST, sig,
         MALFORMED_KEY},
        {"u/v not a square (y = 2)", k.base64(point({{0, 2}})), MANIFEST, "\xff", INVALID_KEY},
    });
}

// Encodings that strict decoders refuse but that are points here. Each is of small order
// (the identity), so one signature satisfies the equation for all of them.
TEST(ManifestSignature, LenientKeyEncodingsAndSmallOrder) {
    auto& k = keys();
    // The 64 signature bytes are the real public key as R followed by the reduced secret scalar as
    // S.
    const std::string sig = k.base64(k.public_key + k.secret_scalar());
    const Bytes identity = point({{0, 1}});
    check_cases({
        {"identity", k.base64(identity), MANIFEST, sig, nullptr},
        {"identity, y = p + 1", k.base64(point({{0, 0xee}, {31, 0x7f}}, 0xff)), MANIFEST, sig,
         nullptr},
        {"identity, x = 0 with sign bit", k.base64(point({{0, 1}, {31, 0x80}})), MANIFEST, sig,
         nullptr},
        {"identity, any message", k.base64(identity), "other", sig, nullptr},
        {"real key does not take it", k.base64(k.public_key), MANIFEST, sig, NO_MATCH},
    });
}

TEST(ManifestSignature, SignatureFileAndEquation) {
    auto& k = keys();
    const std::string key = k.base64(k.public_key);
    const Bytes raw = k.sign(MANIFEST);
    const std::string sig = k.base64(raw);
    // 64 bytes encode to 88 base64 characters including padding.
    ASSERT_EQ(sig.size(), 88u);
    std::string changed = MANIFEST;
    // MANIFEST ends in a line feed, so this changes only that final byte.
    changed[changed.size() - 1] = '\r';
    // Keeps R and adds ORDER to S; the table expects this form to be refused.
    Bytes s_plus_l = raw.substr(0, 32) + add_or_sub_order(raw.substr(32), +1);
    Bytes r_changed = raw;
    // Flips the lowest bit of R's first byte.
    r_changed[0] = static_cast<char>(r_changed[0] ^ 1);

    check_cases({
        {"good", key, MANIFEST, sig, nullptr},
        {"ends in line feed", key, MANIFEST, sig + "\n", nullptr},
        {"white space around", key, MANIFEST, "\r\n \xC2\xA0" + sig + "\t\n", nullptr},
        {"not UTF-8", key, MANIFEST, sig + "\xff", NOT_TEXT},
        {"86 characters, no padding", key, MANIFEST, sig.substr(0, 86), MALFORMED_SIG},
        {"blank inside", key, MANIFEST, sig.substr(0, 40) + " " + sig.substr(40), MALFORMED_SIG},
        {"empty file", key, MANIFEST, "", MALFORMED_SIG},
        {"63 bytes", key, MANIFEST, k.base64(raw.substr(0, 63)), MALFORMED_SIG},
        {"one manifest byte changed", key, changed, sig, NO_MATCH},
        {"R changed", key, MANIFEST, k.base64(r_changed), NO_MATCH},
        {"S + L", key, MANIFEST, k.base64(s_plus_l), NO_MATCH},
        {"other message's signature", key, MANIFEST, k.base64(k.sign("other")), NO_MATCH},
    });
}

// Cases in which the encoding is refused: padding that is missing or misplaced, nonzero leftover
// bits in the last character, blanks or line feeds, and the URL-safe alphabet.
TEST(Base64, StrictDecoding) {
    struct B {
        const char* text;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg=", nullptr},
        {"Zg", nullptr},
        {"Zh==", nullptr},
        {"Zm9=", nullptr},
        {"Z===", nullptr},
        {"====", nullptr},
        {"Zg==Zg==", nullptr},
        {"Zg=A", nullptr},
        {"Zm 9", nullptr},
        {"Zm9v\n", nullptr},
        {"-_-_", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = base64::decode(c.text);
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
    }
}

}  // namespace
}  // namespace qhv

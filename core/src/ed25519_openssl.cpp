// OpenSSL adapter for Ed25519 verification.
//
// OpenSSL's own Ed25519 verifier refuses key encodings that releases may legitimately
// carry (y not below p, x = 0 with the sign bit), so the group arithmetic is done here
// over BIGNUM in affine coordinates. The twisted Edwards addition law is complete on
// this curve (d is not a square), so identity and small-order points need no special
// cases. Speed does not matter: one verification per release check.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "ed25519.hpp"
#include "qhv/base/digest.hpp"
#include "qhv/base/result.hpp"

namespace qhv::ed25519 {

namespace {

// Allocation failure inside the arithmetic is a broken invariant, not a verdict.
void must(int ok) {
    if (ok != 1) fatal_stop("ed25519: OpenSSL failed");
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make_bn() {
    BIGNUM* b = BN_new();
    if (!b) fatal_stop("ed25519: OpenSSL failed");
    return Bn(b);
}

Bn from_word(BN_ULONG w) {
    Bn r = make_bn();
    must(BN_set_word(r.get(), w));
    return r;
}

Bn from_le(const std::uint8_t* bytes, int size) {
    BIGNUM* b = BN_lebin2bn(bytes, size, nullptr);
    if (!b) fatal_stop("ed25519: OpenSSL failed");
    return Bn(b);
}

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

struct Point {
    Bn x, y;
};

using Encoding = std::array<std::uint8_t, 32>;

// The curve constants and a scratch context; one per verification, so no shared state.
class Curve {
public:
    Curve() : ctx_(BN_CTX_new()) {
        if (!ctx_) fatal_stop("ed25519: OpenSSL failed");
        // p = 2^255 - 19
        p_ = make_bn();
        must(BN_set_bit(p_.get(), 255));
        must(BN_sub_word(p_.get(), 19));
        // L = 2^252 + 27742317777372353535851937790883648493
        BIGNUM* l = nullptr;
        if (!BN_dec2bn(
                &l, "7237005577332262213973186563042994240857116359379907606001950938285454250989"))
            fatal_stop("ed25519: OpenSSL failed");
        l_.reset(l);
        // d = -121665 / 121666
        Bn den = inv(*from_word(121666));
        d_ = sub(*from_word(0), *mul(*from_word(121665), *den));
        // sqrt(-1) = 2^((p-1)/4)
        Bn e = copy(*p_);
        must(BN_sub_word(e.get(), 1));
        must(BN_rshift(e.get(), e.get(), 2));
        sqrt_m1_ = pow(*from_word(2), *e);
        // (p-5)/8, the exponent of the square-root candidate
        exp_ = copy(*p_);
        must(BN_sub_word(exp_.get(), 5));
        must(BN_rshift(exp_.get(), exp_.get(), 3));
    }

    const BIGNUM& order() const { return *l_; }

    std::optional<Point> decode(std::span<const std::uint8_t, 32> enc) {
        Encoding b;
        std::copy(enc.begin(), enc.end(), b.begin());
        const bool sign = (b[31] & 0x80) != 0;
        b[31] &= 0x7f;
        Bn y = from_le(b.data(), 32);
        must(BN_nnmod(y.get(), y.get(), p_.get(), ctx_.get()));  // y >= p is taken reduced

        Bn y2 = mul(*y, *y);
        Bn u = sub(*y2, *from_word(1));
        Bn v = add(*mul(*d_, *y2), *from_word(1));
        // x = u v^3 (u v^7)^((p-5)/8), then fixed up by sqrt(-1) when needed
        Bn v3 = mul(*mul(*v, *v), *v);
        Bn v7 = mul(*mul(*v3, *v3), *v);
        Bn x = mul(*mul(*u, *v3), *pow(*mul(*u, *v7), *exp_));
        Bn vx2 = mul(*v, *mul(*x, *x));
        if (BN_cmp(vx2.get(), u.get()) != 0) {
            if (!BN_is_zero(add(*vx2, *u).get())) return std::nullopt;  // u/v is no square
            x = mul(*x, *sqrt_m1_);
        }
        // x = 0 with the sign bit set stays x = 0.
        if (!BN_is_zero(x.get()) && (BN_is_odd(x.get()) != 0) != sign) x = neg(*x);
        return Point{std::move(x), std::move(y)};
    }

    Encoding encode(const Point& pt) {
        Encoding out{};
        must(BN_bn2lebinpad(pt.y.get(), out.data(), 32) == 32 ? 1 : 0);
        if (BN_is_odd(pt.x.get())) out[31] |= 0x80;
        return out;
    }

    Point base() {
        Encoding b;
        b.fill(0x66);
        b[0] = 0x58;
        auto pt = decode(b);
        if (!pt) fatal_stop("ed25519: OpenSSL failed");
        return std::move(*pt);
    }

    Point negate(const Point& pt) { return Point{neg(*pt.x), copy(*pt.y)}; }

    Point identity() { return Point{from_word(0), from_word(1)}; }

    // (x1 y2 + x2 y1) / (1 + t), (y1 y2 + x1 x2) / (1 - t), t = d x1 x2 y1 y2
    Point sum(const Point& a, const Point& b) {
        Bn x1x2 = mul(*a.x, *b.x);
        Bn y1y2 = mul(*a.y, *b.y);
        Bn t = mul(*d_, *mul(*x1x2, *y1y2));
        Bn one = from_word(1);
        Bn x = mul(*add(*mul(*a.x, *b.y), *mul(*b.x, *a.y)), *inv(*add(*one, *t)));
        Bn y = mul(*add(*y1y2, *x1x2), *inv(*sub(*one, *t)));
        return Point{std::move(x), std::move(y)};
    }

    Point times(const BIGNUM& scalar, const Point& pt) {
        Point r = identity();
        for (int i = BN_num_bits(&scalar) - 1; i >= 0; --i) {
            r = sum(r, r);
            if (BN_is_bit_set(&scalar, i)) r = sum(r, pt);
        }
        return r;
    }

    Bn reduce(const BIGNUM& a, const BIGNUM& m) {
        Bn r = make_bn();
        must(BN_nnmod(r.get(), &a, &m, ctx_.get()));
        return r;
    }

private:
    Bn copy(const BIGNUM& a) {
        BIGNUM* r = BN_dup(&a);
        if (!r) fatal_stop("ed25519: OpenSSL failed");
        return Bn(r);
    }
    Bn add(const BIGNUM& a, const BIGNUM& b) {
        Bn r = make_bn();
        must(BN_mod_add(r.get(), &a, &b, p_.get(), ctx_.get()));
        return r;
    }
    Bn sub(const BIGNUM& a, const BIGNUM& b) {
        Bn r = make_bn();
        must(BN_mod_sub(r.get(), &a, &b, p_.get(), ctx_.get()));
        return r;
    }
    Bn neg(const BIGNUM& a) { return sub(*from_word(0), a); }
    Bn mul(const BIGNUM& a, const BIGNUM& b) {
        Bn r = make_bn();
        must(BN_mod_mul(r.get(), &a, &b, p_.get(), ctx_.get()));
        return r;
    }
    Bn pow(const BIGNUM& a, const BIGNUM& e) {
        Bn r = make_bn();
        must(BN_mod_exp(r.get(), &a, &e, p_.get(), ctx_.get()));
        return r;
    }
    Bn inv(const BIGNUM& a) {
        Bn r = make_bn();
        if (!BN_mod_inverse(r.get(), &a, p_.get(), ctx_.get()))
            fatal_stop("ed25519: OpenSSL failed");
        return r;
    }

    std::unique_ptr<BN_CTX, CtxFree> ctx_;
    Bn p_, l_, d_, sqrt_m1_, exp_;
};

}  // namespace

bool is_point(std::span<const std::uint8_t, 32> encoding) {
    Curve curve;
    return curve.decode(encoding).has_value();
}

bool verify(std::span<const std::uint8_t, 32> key, std::string_view message,
            std::span<const std::uint8_t, 64> signature) {
    Curve curve;
    const auto r = signature.first<32>();
    const auto s_bytes = signature.last<32>();
    if (s_bytes[31] & 0x80) return false;
    Bn s = from_le(s_bytes.data(), 32);
    if (BN_cmp(s.get(), &curve.order()) >= 0) return false;

    auto a = curve.decode(key);
    if (!a) return false;

    const auto h =
        sha512({r, key, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}});
    Bn k = curve.reduce(*from_le(h.data(), 64), curve.order());

    const Point sb = curve.times(*s, curve.base());
    const Point ka = curve.times(*k, curve.negate(*a));
    const Encoding got = curve.encode(curve.sum(sb, ka));
    return std::equal(got.begin(), got.end(), r.begin());
}

}  // namespace qhv::ed25519

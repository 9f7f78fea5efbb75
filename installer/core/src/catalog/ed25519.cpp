#include "catalog/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <memory>

namespace vd::core {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

Bn from_le(const std::uint8_t* bytes, std::size_t size) {
  return Bn(BN_lebin2bn(bytes, static_cast<int>(size), nullptr));
}

// The curve constants, computed once: the prime p, d = -121665/121666 and sqrt(-1) = 2^((p-1)/4).
struct Curve {
  Bn p, d, sqrt_m1, exp_root, one;
  Curve() {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    p = bn();
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    one = bn();
    BN_one(one.get());
    Bn num = bn(), den = bn(), inv = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get());
    d = bn();
    BN_mod_mul(d.get(), num.get(), inv.get(), p.get(), ctx.get());
    Bn e = bn(), two = bn();
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift(e.get(), e.get(), 2);
    BN_set_word(two.get(), 2);
    sqrt_m1 = bn();
    BN_mod_exp(sqrt_m1.get(), two.get(), e.get(), p.get(), ctx.get());
    // (p + 3) / 8: the candidate square root of u/v is (u/v)^((p+3)/8).
    exp_root = Bn(BN_dup(p.get()));
    BN_add_word(exp_root.get(), 3);
    BN_rshift(exp_root.get(), exp_root.get(), 3);
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

}  // namespace

bool ed25519_point_decodes(const Ed25519PublicKey& encoded) {
  const Curve& c = curve();
  std::unique_ptr<BN_CTX, CtxFree> holder(BN_CTX_new());
  BN_CTX* ctx = holder.get();
  std::array<std::uint8_t, 32> y_bytes = encoded;
  const bool x0 = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  Bn y = from_le(y_bytes.data(), y_bytes.size());
  if (BN_cmp(y.get(), c.p.get()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1) = u / v.
  Bn y2 = bn(), u = bn(), v = bn();
  BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx);
  BN_mod_sub(u.get(), y2.get(), c.one.get(), c.p.get(), ctx);
  BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx);
  BN_mod_add(v.get(), v.get(), c.one.get(), c.p.get(), ctx);
  // v is never zero on this curve (d is not a square), so u/v exists.
  Bn v_inv = bn(), ratio = bn(), x = bn(), x2 = bn(), neg = bn();
  if (!BN_mod_inverse(v_inv.get(), v.get(), c.p.get(), ctx)) return false;
  BN_mod_mul(ratio.get(), u.get(), v_inv.get(), c.p.get(), ctx);
  BN_mod_exp(x.get(), ratio.get(), c.exp_root.get(), c.p.get(), ctx);
  BN_mod_sqr(x2.get(), x.get(), c.p.get(), ctx);
  if (BN_cmp(x2.get(), ratio.get()) != 0) {
    BN_mod_sub(neg.get(), c.p.get(), ratio.get(), c.p.get(), ctx);
    if (BN_cmp(x2.get(), neg.get()) != 0) return false;  // no square root: not on the curve
    BN_mod_mul(x.get(), x.get(), c.sqrt_m1.get(), c.p.get(), ctx);
  }
  // x = 0 has no negative form: a set sign bit then names no point.
  if (BN_is_zero(x.get()) && x0) return false;
  return true;
}

bool ed25519_verify_strict(const Ed25519Signature& signature, std::string_view message,
                           const Ed25519PublicKey& key) {
  static const int initialised = sodium_init();
  if (initialised < 0) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace vd::core

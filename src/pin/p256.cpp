#include "pin/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/check.h"
#include "pin/hex.h"
#include "pin/pin_crypto.h"

namespace kestrovan::pin {
namespace {

struct BnClearFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

const EC_GROUP* group() {
  static const EC_GROUP* const kGroup = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    CHECK(g);
    return g;
  }();
  return kGroup;
}

const BIGNUM* order() {
  return EC_GROUP_get0_order(group());
}

BnCtx new_ctx() {
  BnCtx ctx(BN_CTX_secure_new());
  CHECK(ctx);
  return ctx;
}

// A secret integer, marked for OpenSSL's constant-time code paths.
Bignum secret_bn(std::span<const uint8_t> bytes) {
  Bignum bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  CHECK(bn);
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

EcPoint new_point() {
  EcPoint point(EC_POINT_new(group()));
  CHECK(point);
  return point;
}

// scalar·point (or scalar·G when point is null), one scalar per call so that OpenSSL takes its
// constant-time single-scalar path.
EcPoint multiply(std::span<const uint8_t> scalar, const EC_POINT* point, BN_CTX* ctx) {
  Bignum k = secret_bn(scalar);
  EcPoint out = new_point();
  if (point == nullptr)
    CHECK(EC_POINT_mul(group(), out.get(), k.get(), nullptr, nullptr, ctx) == 1);
  else
    CHECK(EC_POINT_mul(group(), out.get(), nullptr, point, k.get(), ctx) == 1);
  return out;
}

}  // namespace

void EcPointFree::operator()(EC_POINT* point) const {
  EC_POINT_clear_free(point);
}

std::optional<Scalar> Scalar::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kScalarSize || !below_order(bytes))
    return std::nullopt;
  bool zero = true;
  for (uint8_t b : bytes)
    zero = zero && b == 0;
  if (zero)
    return std::nullopt;
  return Scalar(SecretBytes(bytes));
}

Scalar Scalar::random() {
  for (;;) {
    SecretBytes candidate = random_secret(kScalarSize);
    if (auto scalar = from_bytes(candidate))
      return std::move(*scalar);
  }
}

bool below_order(std::span<const uint8_t> bytes) {
  CHECK(bytes.size() == kScalarSize);
  Bignum value = secret_bn(bytes);
  return BN_cmp(value.get(), order()) < 0;
}

SecretBytes reduce_mod_order(std::span<const uint8_t> bytes) {
  BnCtx ctx = new_ctx();
  Bignum value = secret_bn(bytes);
  Bignum reduced(BN_new());
  CHECK(reduced);
  BN_set_flags(reduced.get(), BN_FLG_CONSTTIME);
  CHECK(BN_nnmod(reduced.get(), value.get(), order(), ctx.get()) == 1);
  SecretBytes out(kScalarSize);
  CHECK(BN_bn2binpad(reduced.get(), out.data(), static_cast<int>(out.size())) == kScalarSize);
  return out;
}

std::optional<EcPoint> point_from_hex(std::string_view hex) {
  auto decoded = hex_bytes(hex);
  if (!decoded)
    return std::nullopt;
  const std::vector<uint8_t>& bytes = *decoded;
  EcPoint point = new_point();
  BnCtx ctx = new_ctx();
  if (EC_POINT_oct2point(group(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1)
    return std::nullopt;
  if (is_identity(point.get()))
    return std::nullopt;
  return point;
}

EcPoint point_m() {
  auto point = point_from_hex(kPointMHex);
  CHECK(point);
  return std::move(*point);
}

EcPoint point_n() {
  auto point = point_from_hex(kPointNHex);
  CHECK(point);
  return std::move(*point);
}

Result<EcPoint, PinAuthError> decode_share(std::span<const uint8_t> bytes) {
  const PinAuthError invalid(PinAuthErrorKind::InvalidPoint);
  // Only the uncompressed form: OpenSSL would also take compressed and hybrid encodings.
  if (bytes.size() != kShareSize || bytes[0] != 0x04)
    return Err{invalid};
  EcPoint point = new_point();
  BnCtx ctx = new_ctx();
  // oct2point refuses coordinates not below p and points off the curve.
  if (EC_POINT_oct2point(group(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1)
    return Err{invalid};
  if (EC_POINT_is_on_curve(group(), point.get(), ctx.get()) != 1 || is_identity(point.get()))
    return Err{invalid};
  return point;
}

std::vector<uint8_t> encode_point(const EC_POINT* point) {
  CHECK(!is_identity(point));
  std::vector<uint8_t> out(kShareSize);
  BnCtx ctx = new_ctx();
  CHECK(EC_POINT_point2oct(group(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx.get()) == kShareSize);
  return out;
}

bool is_identity(const EC_POINT* point) {
  return EC_POINT_is_at_infinity(group(), point) == 1;
}

EcPoint spake_share(std::span<const uint8_t> scalar,
                    const EC_POINT* blind,
                    std::span<const uint8_t> w) {
  BnCtx ctx = new_ctx();
  EcPoint base = multiply(scalar, nullptr, ctx.get());
  EcPoint blinding = multiply(w, blind, ctx.get());
  EcPoint out = new_point();
  CHECK(EC_POINT_add(group(), out.get(), base.get(), blinding.get(), ctx.get()) == 1);
  return out;
}

EcPoint spake_shared_point(std::span<const uint8_t> scalar,
                           const EC_POINT* peer,
                           const EC_POINT* blind,
                           std::span<const uint8_t> w) {
  BnCtx ctx = new_ctx();
  EcPoint blinding = multiply(w, blind, ctx.get());
  CHECK(EC_POINT_invert(group(), blinding.get(), ctx.get()) == 1);
  EcPoint unblinded = new_point();
  CHECK(EC_POINT_add(group(), unblinded.get(), peer, blinding.get(), ctx.get()) == 1);
  return multiply(scalar, unblinded.get(), ctx.get());
}

}  // namespace kestrovan::pin

// P-256 (SEC 2 secp256r1) for the PIN exchange over OpenSSL's EC_POINT: scalars as 32 bytes
// big-endian in [0, n), shares as 65-byte uncompressed SEC1 points, and the SPAKE2 points M and N
// of RFC 9382. Every BIGNUM that holds a secret is freed by BN_clear_free and every point by
// EC_POINT_clear_free. The group is process-wide and read-only, so any thread may use these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pin/pin_error.h"
#include "pin/secret_bytes.h"

typedef struct ec_point_st EC_POINT;

namespace kestrovan::pin {

inline constexpr size_t kScalarSize = 32;
inline constexpr size_t kShareSize = 65;  // 0x04, X, Y

// RFC 9382 section 6, P-256: the compressed SEC1 encodings of M and N.
inline constexpr std::string_view kPointMHex =
    "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
inline constexpr std::string_view kPointNHex =
    "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

struct EcPointFree {
  void operator()(EC_POINT* point) const;
};
using EcPoint = std::unique_ptr<EC_POINT, EcPointFree>;

// A secret scalar in [1, n): the exchange's x or y. Wiped when released.
class Scalar {
 public:
  // 32 bytes big-endian, 0 < value < n; none otherwise.
  static std::optional<Scalar> from_bytes(std::span<const uint8_t> bytes);
  // Drawn from the secure random source, again while the value is not below n or is zero.
  static Scalar random();
  std::span<const uint8_t> bytes() const { return bytes_.span(); }

 private:
  explicit Scalar(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// Whether 32 big-endian bytes are below the group order n.
bool below_order(std::span<const uint8_t> bytes);
// A big-endian integer of any length reduced mod n, as 32 bytes.
SecretBytes reduce_mod_order(std::span<const uint8_t> bytes);

// A point from the hex text of any SEC1 encoding; none when it does not decode.
std::optional<EcPoint> point_from_hex(std::string_view hex);
// M and N, decoded at each use; a constant that does not decode is a defect of the build (CHECK).
EcPoint point_m();
EcPoint point_n();

// A share as received: exactly 65 bytes, first byte 0x04, on the curve and not the identity;
// otherwise InvalidPoint.
Result<EcPoint, PinAuthError> decode_share(std::span<const uint8_t> bytes);
// The 65-byte uncompressed form of a point that is not the identity (CHECK).
std::vector<uint8_t> encode_point(const EC_POINT* point);
bool is_identity(const EC_POINT* point);

// scalar·G + w·blind: a share (pA with M, pB with N).
EcPoint spake_share(std::span<const uint8_t> scalar,
                    const EC_POINT* blind,
                    std::span<const uint8_t> w);
// scalar·(peer − w·blind): the shared point K.
EcPoint spake_shared_point(std::span<const uint8_t> scalar,
                           const EC_POINT* peer,
                           const EC_POINT* blind,
                           std::span<const uint8_t> w);

}  // namespace kestrovan::pin

#pragma once

// Ed25519 as the release catalog needs it: public-key decoding as RFC 8032 defines it (small-order
// and mixed-order points decode; a y at or above the field prime, a "negative zero" x and a y with
// no curve point do not), and strict signature verification.

#include <array>
#include <cstdint>
#include <string_view>

namespace vd::core {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when the 32 bytes decode as a compressed Edwards point (RFC 8032, 5.1.3).
bool ed25519_point_decodes(const Ed25519PublicKey& encoded);

// Strict verification: R must be canonical and not of small order, S below the group order, the key
// not of small order, and [S]B = R + [k]A checked without cofactor multiplication.
bool ed25519_verify_strict(const Ed25519Signature& signature, std::string_view message,
                           const Ed25519PublicKey& key);

}  // namespace vd::core

/*
 * Builds the fixed inputs of the catalog tests: Ed25519 key pairs, signed envelopes and a release
 * record that passes the rules. A TestKey derives its pair from one repeated byte, so keys and
 * signatures come out the same on every run. For an envelope, the header fields and payload of an
 * EnvelopeSpec become one signing input, the keys named by the SignatureSpecs sign it, and the
 * results are stored beside the base64 payload. sample_release states some values twice, in a
 * field and in device_env, and a test that edits one of them has to edit the other or meet the
 * rule that compares them.
 */
#pragma once

// Test-only keys, signers and sample catalog documents. Nothing here may reach a production build.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "catalog/release_index.hpp"

namespace vd::core::testing {

// Turns two hex digits into one byte, so "c0a8" gives the bytes 0xc0 0xa8. An odd last digit is
// dropped, and a pair that does not begin as a number makes std::stoi throw.
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A key pair derived from a fixed seed byte.
struct TestKey {
  std::string id;
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

  TestKey(std::string key_id, unsigned char seed_byte) : id(std::move(key_id)) {
    // libsodium returns 1 when it is already initialised, so only a negative result is a failure;
    // constructing a second key is fine.
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::string public_base64() const {
    return base64_encode({reinterpret_cast<const char*>(public_key.data()), public_key.size()});
  }
  std::string sign(std::string_view message) const {
    // A detached Ed25519 signature has a fixed length of 64 bytes, which is why the length output
    // below can be null.
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    return sig;
  }
  TrustedReleaseKey trusted() const { return {id, public_base64()}; }
};

// Built on first use and kept until the program ends, so a SignatureSpec may hold a pointer to it.
inline const TestKey& test_key_a() {
  static const TestKey k("test-signing-a", 0x11);
  return k;
}
inline const TestKey& test_key_b() {
  static const TestKey k("test-signing-b", 0x22);
  return k;
}
// In neither list of test_trusted_keys, so its signatures come from a key the set does not know.
inline const TestKey& test_key_c() {
  static const TestKey k("test-signing-c", 0x33);
  return k;
}
inline const TestKey& test_key_revoked() {
  static const TestKey k("test-signing-old", 0x44);
  return k;
}

// Threshold 2 over keys a and b; "test-signing-old" revoked.
inline TrustedReleaseKeys test_trusted_keys() {
  // The revoked entry is matched by id alone and has to equal the id given in test_key_revoked.
  return {2, 2, {test_key_a().trusted(), test_key_b().trusted()}, {"test-signing-old"}};
}

// The default lifetime is 30 days of 86400 seconds, so it expires at 1802592000. The default
// payload is well formed, but parse_release_index refuses an empty release list; a test that goes
// on to parse needs its own payload.
struct EnvelopeSpec {
  std::uint32_t signature_schema = 3;
  std::uint64_t sequence = 60;
  std::uint64_t issued_unix = 1'800'000'000;
  std::uint64_t expires_unix = 1'800'000'000 + 30 * 86400;
  std::string payload = R"({"schema":5,"releases":[]})";
};

struct SignatureSpec {
  // Must be set before use: envelope_json dereferences it without a check.
  const TestKey* key = nullptr;
  std::string key_id;  // defaults to the key's id
};

// Takes the payload as plain text, before base64, together with the four header fields.
inline std::string signing_input(const EnvelopeSpec& e) {
  return release_index_signing_input(
      {e.signature_schema, e.sequence, e.issued_unix, e.expires_unix}, e.payload);
}

inline json::Ordered envelope_json(const EnvelopeSpec& e,
                                   const std::vector<SignatureSpec>& signers) {
  json::Ordered out = json::Ordered::object();
  out["signature_schema"] = e.signature_schema;
  out["sequence"] = e.sequence;
  out["issued_unix"] = e.issued_unix;
  out["expires_unix"] = e.expires_unix;
  out["payload_base64"] = base64_encode(e.payload);
  out["signatures"] = json::Ordered::array();
  // Computed once, so all signers sign identical bytes.
  const std::string input = signing_input(e);
  for (const auto& s : signers) {
    json::Ordered sig = json::Ordered::object();
    // An explicit key_id changes just the label; the signature below is still made by s.key, which
    // lets a test present one key's signature under another's id.
    sig["key_id"] = s.key_id.empty() ? s.key->id : s.key_id;
    sig["signature_base64"] = base64_encode(s.key->sign(input));
    out["signatures"].push_back(std::move(sig));
  }
  return out;
}

inline std::string envelope(const EnvelopeSpec& e, const std::vector<SignatureSpec>& signers) {
  return json::compact(envelope_json(e, signers));
}

// A release that passes every rule; artifacts under https://downloads.example.org/<dir>/.
inline Release sample_release(std::string id = "android13-ferrari-3.28.0.172",
                              std::string device = "ferrari", std::string dir = "stable") {
  // Repeats one digit 64 times, which has the form of a SHA-256 digest and differs between
  // artifacts.
  auto artifact = [&](std::string name, std::uint64_t size, char digit) {
    return Artifact{"https://downloads.example.org/" + dir + "/" + name, std::string(64, digit),
                    size, std::nullopt};
  };
  Release r;
  r.name = "Android 13 for the tablet";
  r.id = std::move(id);
  r.requires_base_os = "3.28.0.172";
  r.requires_kernel_release = "6.1.55-imx";
  r.requires_quill_sha256 = std::string(64, 'a');
  r.device = std::move(device);
  r.host_payload = artifact("host-payload.tar", 1000, '1');
  r.boot_writers = artifact("boot-writers.tar", 2000, '2');
  r.runtime_rootfs = artifact("rootfs.img", 562724864, '3');
  r.runtime_overlay = artifact("overlay.img", 4096, '4');
  r.data_bytes = 8589934592ull;
  // Reads r.device because the parameter was moved from above.
  r.runtime_channel = "android13-" + r.device;
  r.enabled_units = {"verdane-container.service", "vd-inkd.service"};
  r.required_paths = {"usr/sbin/vd-slotctl", "usr/lib/libjpeg.so.62"};
  r.android_slot_masks = {"mdm-software-force-restart.service"};
  r.slotctl = artifact("vd-slotctl", 3000, '5');
  r.corresponding_source = Artifact{"https://source.example.org/src/source.tar.xz",
                                    std::string(64, '6'), 5000, std::nullopt};
  r.device_env = {{"VD_DEVICE_FAMILY", r.device},
                  {"VERDANE_VERSION", "13"},
                  {"VERDANE_SDK", "33"},
                  {"VERDANE_DEVICE_NAME", "paper pro"},
                  {"VERDANE_KERNEL_RELEASE", "6.1.55-imx"},
                  {"VERDANE_RUNTIME_CHANNEL", r.runtime_channel},
                  {"VERDANE_DATA_BYTES", "8589934592"},
                  {"VERDANE_NETWORK", "192.168.250.0/24"},
                  {"VERDANE_HOST_ADDRESS", "192.168.250.1/24"},
                  {"VERDANE_GUEST_ADDRESS", "192.168.250.2/24"},
                  {"VERDANE_GATEWAY", "192.168.250.1"},
                  {"VERDANE_GPU_MODE", "auto"},
                  {"VERDANE_CPU_RENDER_LANES", "2"},
                  {"VERDANE_WIDTH", "1620"},
                  {"VERDANE_HEIGHT", "2160"},
                  {"VERDANE_DPI", "229"}};
  return r;
}

}  // namespace vd::core::testing

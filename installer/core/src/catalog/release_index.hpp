/*
 * Defines the data that passes from a signed envelope to usable releases, and the results that
 * report failure on the way. A SignedReleaseIndex is unproven input; verification against
 * TrustedReleaseKeys turns it into a VerifiedReleaseIndex, whose payload text can then be parsed
 * into a ReleaseIndex. Reading and checking are separate calls: a successful read_ or parse_
 * function says nothing about whether the values are acceptable.
 */
#pragma once

// The release catalog's records: trusted release keys, the signed release index and its
// verification, and the release records with their JSON forms.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

// Build it through the factories below, which keep the kind and its detail field in step.
struct ManifestError {
  enum class Kind { Malformed, Schema, Authentication, DistributionPolicy };
  Kind kind = Kind::Malformed;
  std::string message;       // all kinds but Schema
  std::uint32_t schema = 0;  // the schema number found, for Schema

  static ManifestError malformed(std::string m) { return {Kind::Malformed, std::move(m), 0}; }
  // Leaves the message empty; manifest_error_message composes the text from the number.
  static ManifestError wrong_schema(std::uint32_t s) { return {Kind::Schema, {}, s}; }
  static ManifestError authentication(std::string m) {
    return {Kind::Authentication, std::move(m), 0};
  }
  static ManifestError distribution_policy(std::string m) {
    return {Kind::DistributionPolicy, std::move(m), 0};
  }
};

// Numbers the payload's format. The envelope's signature schema and the key set's schema are
// counted separately.
constexpr std::uint32_t kReleaseIndexSchema = 5;

std::string manifest_error_message(const ManifestError& error);

// Holds either a value or an error, never both. Test ok() first: value() on an error, or error()
// on a value, throws std::bad_variant_access.
template <class T>
class [[nodiscard]] ManifestResult {
 public:
  // Both constructors are implicit, so a function can return a plain value or a ManifestError
  // directly.
  ManifestResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  ManifestResult(ManifestError error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ManifestError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ManifestError> state_;
};

// Success is the empty value.
using ManifestStatus = std::optional<ManifestError>;

// ---- Trusted release keys

struct TrustedReleaseKey {
  // Signatures name their key by this id, so it must be unique within a set.
  std::string id;
  std::string public_key_base64;
  bool operator==(const TrustedReleaseKey&) const = default;
};

// The keys list holds active keys, and revoked holds ids alone. Validation demands schema 2, a
// threshold from two up to the number of keys, and no id in both lists.
struct TrustedReleaseKeys {
  std::uint32_t schema = 0;
  std::uint32_t threshold = 0;
  std::vector<TrustedReleaseKey> keys;
  std::vector<std::string> revoked;
  bool operator==(const TrustedReleaseKeys&) const = default;
};

Status read_trusted_release_keys(const json::Node& node, TrustedReleaseKeys& out);
Result<TrustedReleaseKeys> parse_trusted_release_keys(std::string_view bytes);
ManifestResult<TrustedReleaseKeys> trusted_key_set_error(Result<TrustedReleaseKeys> read);
// Must pass before a set is used to judge signatures; an empty result means that it did.
ManifestStatus validate_trusted_release_keys(const TrustedReleaseKeys& keys);
json::Ordered trusted_release_keys_to_json(const TrustedReleaseKeys& keys);

// ---- Signed release index

struct ReleaseSignature {
  // Selects the active key to test with; an id not in the set fails verification.
  std::string key_id;
  std::string signature_base64;
};

// The envelope as received. Nothing in it may be relied on before verify_signed_release_index
// succeeds.
struct SignedReleaseIndex {
  std::uint32_t signature_schema = 0;
  std::uint64_t sequence = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::string payload_base64;
  std::vector<ReleaseSignature> signatures;
};

// The envelope numbers that are signed together with the payload. Times are in Unix seconds.
struct SignedIndexHeader {
  std::uint32_t signature_schema = 0;
  std::uint64_t sequence = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
};

// The payload is decoded, known to be UTF-8 and covered by the signatures, but not yet parsed.
struct VerifiedReleaseIndex {
  std::string payload;
  SignedIndexHeader header;
  std::vector<std::string> signed_by;  // ascending byte order
};

// 35 ASCII characters and a zero byte; the signing tool uses the same text.
inline constexpr std::string_view kReleaseIndexDomainTag{"verdane release index signature v3:\0",
                                                         36};

std::string release_index_signing_input(const SignedIndexHeader& header, std::string_view payload);

// A sequence below trusted_floor is refused. Failures are reported as the Authentication kind.
ManifestResult<VerifiedReleaseIndex> verify_signed_release_index(
    std::string_view envelope, std::uint64_t trusted_floor, std::uint64_t now_unix,
    const TrustedReleaseKeys& compiled_keys);

// ---- Release records

struct Artifact {
  std::string url;
  std::string sha256;
  // Counted in the home space estimate for the rootfs and the overlay.
  std::uint64_t size_bytes = 0;
  std::optional<std::string> local_path;
  bool operator==(const Artifact&) const = default;
};

// A tablet is ready for a release when its family equals device and the three requires_ texts all
// match exactly.
struct Release {
  std::string name;
  std::string id;
  std::string requires_base_os;
  std::string requires_kernel_release;
  std::string requires_quill_sha256;
  std::string device;
  Artifact host_payload;
  Artifact boot_writers;
  Artifact runtime_rootfs;
  Artifact runtime_overlay;
  // Together with runtime_channel this decides whether Android data already on the tablet can be
  // reused.
  std::uint64_t data_bytes = 0;
  std::string runtime_channel;
  std::vector<std::string> enabled_units;
  std::vector<std::string> required_paths;
  std::vector<std::string> android_slot_masks;
  Artifact slotctl;
  std::optional<Artifact> corresponding_source;
  // The map keeps its keys sorted, so the JSON output does not depend on the order of the input.
  std::map<std::string, std::string> device_env;
  std::string notes;
  bool operator==(const Release&) const = default;
};

struct ReleaseIndex {
  std::uint32_t schema = 0;
  std::vector<Release> releases;
  bool operator==(const ReleaseIndex&) const = default;
};

Status read_artifact(const json::Node& node, Artifact& out);
Status read_release(const json::Node& node, Release& out);
Status read_release_index(const json::Node& node, ReleaseIndex& out);

json::Ordered release_to_json(const Release& release);
std::string serialize_release_index(const ReleaseIndex& index);

}  // namespace vd::core

/*
 * Decides which releases a tablet may be offered. `verify_signed_release_index` checks an
 * envelope's dates, sequence and signatures and yields its payload; `parse_release_index` turns
 * index text into records and holds each to the rules in `check_release`.
 * `apply_distribution_mode` then filters the releases by artifact directory, and `match_release`
 * compares them with the facts of one tablet. The functions keep no state between calls, and the
 * later steps do not look at signatures, so the order of these steps is up to the caller.
 */
#include "manifest.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base64.hpp"
#include "device_identity.hpp"
#include "ed25519.hpp"
#include "record.hpp"
#include "url.hpp"

namespace vd::core {
namespace {

using json::Node;
using json::RecordReader;

// Replaces `out` with one record per array item, in order. An item that does not read ends the
// loop with its error and leaves the items before it in `out`, so callers must not use `out` after
// a failure.
template <class T, class F>
Status read_records(const Node& node, std::vector<T>& out, F read_one) {
  if (node.kind != Node::Kind::Array) return json::invalid_type(node, "a sequence");
  out.clear();
  for (const Node& item : node.items) {
    T value{};
    VD_CHECK(read_one(item, value));
    out.push_back(std::move(value));
  }
  return {};
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Pred>
bool all_of_text(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

bool is_safe_identifier(std::string_view text) {
  return !text.empty() && all_of_text(text, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string manifest_error_message(const ManifestError& error) {
  switch (error.kind) {
    case ManifestError::Kind::Malformed:
      return "release index is malformed: " + error.message;
    case ManifestError::Kind::Schema:
      return "release index uses schema " + std::to_string(error.schema) +
             "; this installer understands " + std::to_string(kReleaseIndexSchema) +
             ". Update the installer.";
    case ManifestError::Kind::Authentication:
      return "release index authentication failed: " + error.message;
    case ManifestError::Kind::DistributionPolicy:
      return "release distribution policy refused the catalog: " + error.message;
  }
  return error.message;
}

// ---- Trusted release keys

namespace {

// The results of the single field reads are not looked at here; failures come out through
// `finish`, so a record reader has to end with it.
Status read_trusted_key(const Node& node, TrustedReleaseKey& out) {
  RecordReader r(node, "TrustedReleaseKey", RecordReader::DenyUnknown);
  r.required("id", out.id);
  r.required("public_key_base64", out.public_key_base64);
  return r.finish();
}

}  // namespace

// Checks shape only. The rules on count, threshold and key material are in
// `validate_trusted_release_keys`, which has to run before the set is used.
Status read_trusted_release_keys(const Node& node, TrustedReleaseKeys& out) {
  RecordReader r(node, "TrustedReleaseKeys", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.required("threshold", out.threshold);
  r.custom("keys", false,
           [&out](const Node& n) { return read_records(n, out.keys, read_trusted_key); });
  r.defaulted("revoked", out.revoked);
  return r.finish();
}

Result<TrustedReleaseKeys> parse_trusted_release_keys(std::string_view bytes) {
  VD_TRY(Node node, json::parse(bytes));
  TrustedReleaseKeys keys;
  VD_CHECK(read_trusted_release_keys(node, keys));
  return keys;
}

ManifestResult<TrustedReleaseKeys> trusted_key_set_error(Result<TrustedReleaseKeys> read) {
  if (!read.ok()) {
    return ManifestError::authentication("invalid trusted-key set: " + read.error().joined());
  }
  return std::move(read).value();
}

// Returns nothing when the set is acceptable, otherwise the first failure. The rules make the
// threshold count separate keys: ids must differ, and so must the decoded key bytes, or one key
// listed under two ids could meet a threshold of two alone.
ManifestStatus validate_trusted_release_keys(const TrustedReleaseKeys& keys) {
  auto fail = [](std::string m) { return ManifestError::authentication(std::move(m)); };
  if (keys.schema != 2)
    return fail("unsupported trusted-key schema " + std::to_string(keys.schema));
  // With three keys a threshold of 2 or 3 passes; 1 is below the floor and 4 could not be met. An
  // empty key list fails here too, as no threshold is both at least 2 and at most 0.
  if (keys.threshold < 2 || keys.threshold > keys.keys.size()) {
    return fail(
        "trusted-key threshold must require at least two active keys and may not exceed the active "
        "key count");
  }
  std::set<std::string> ids;
  std::set<std::string> material;
  for (const TrustedReleaseKey& key : keys.keys) {
    if (!is_safe_identifier(key.id) || !ids.insert(key.id).second) {
      return fail("trusted-key set contains an unsafe or duplicate active key id");
    }
    auto bytes = base64_decode(key.public_key_base64);
    if (!bytes) return fail("trusted key is not valid base64");
    if (bytes->size() != 32) return fail("trusted key is not 32 bytes");
    if (!material.insert(*bytes).second) {
      return fail("trusted-key set contains duplicate active public key material");
    }
    Ed25519PublicKey point{};
    std::copy(bytes->begin(), bytes->end(), point.begin());
    // Thirty-two bytes need not encode a point on the curve; a key that does not decode is refused
    // now instead of at verification.
    if (!ed25519_point_decodes(point)) return fail("trusted key is not valid Ed25519");
  }
  std::set<std::string> revoked;
  for (const std::string& id : keys.revoked) {
    // `ids` holds the active ids from the loop above, so an id cannot be active and revoked at
    // once.
    if (!is_safe_identifier(id) || !revoked.insert(id).second || ids.count(id)) {
      return fail("trusted-key set contains an unsafe, duplicate, or still-active revoked key id");
    }
  }
  if (keys.keys.size() > 16 || keys.revoked.size() > 64) {
    return fail("trusted-key set exceeds its bounded key count");
  }
  return std::nullopt;
}

// Uses the same field names that `read_trusted_release_keys` knows, as that reader denies unknown
// ones; a field added on one side must be added on the other.
json::Ordered trusted_release_keys_to_json(const TrustedReleaseKeys& keys) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = keys.schema;
  out["threshold"] = keys.threshold;
  out["keys"] = json::Ordered::array();
  for (const auto& key : keys.keys) {
    json::Ordered k = json::Ordered::object();
    k["id"] = key.id;
    k["public_key_base64"] = key.public_key_base64;
    out["keys"].push_back(std::move(k));
  }
  out["revoked"] = keys.revoked;
  return out;
}

// ---- Signed release index

namespace {

Status read_signature(const Node& node, ReleaseSignature& out) {
  RecordReader r(node, "ReleaseSignature", RecordReader::DenyUnknown);
  r.required("key_id", out.key_id);
  r.required("signature_base64", out.signature_base64);
  return r.finish();
}

Status read_envelope(const Node& node, SignedReleaseIndex& out) {
  RecordReader r(node, "SignedReleaseIndex", RecordReader::DenyUnknown);
  r.required("signature_schema", out.signature_schema);
  r.required("sequence", out.sequence);
  r.required("issued_unix", out.issued_unix);
  r.required("expires_unix", out.expires_unix);
  r.required("payload_base64", out.payload_base64);
  r.custom("signatures", false,
           [&out](const Node& n) { return read_records(n, out.signatures, read_signature); });
  return r.finish();
}

// Appends the most significant byte first: 258 at width 4 gives 00 00 01 02.
void put_be(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// Builds the exact bytes that are signed: domain tag, schema in 4 bytes, then sequence, issue
// time, expiry time and payload length in 8 bytes each, then the payload. Covering the header
// keeps a signed payload from being presented again with a later expiry or a higher sequence. A
// change in order or width makes existing signatures fail.
std::string release_index_signing_input(const SignedIndexHeader& header, std::string_view payload) {
  std::string out(kReleaseIndexDomainTag);
  out.reserve(72 + payload.size());
  put_be(out, header.signature_schema, 4);
  put_be(out, header.sequence, 8);
  put_be(out, header.issued_unix, 8);
  put_be(out, header.expires_unix, 8);
  put_be(out, payload.size(), 8);
  out += payload;
  return out;
}

// Returns the payload only if every test passes. `trusted_floor` is the lowest sequence still
// accepted, and `now_unix` is the caller's clock. The cheap header tests run first, on values not
// yet proven; the same values then go into the signed bytes, so an altered number fails at the
// signatures.
ManifestResult<VerifiedReleaseIndex> verify_signed_release_index(
    std::string_view envelope, std::uint64_t trusted_floor, std::uint64_t now_unix,
    const TrustedReleaseKeys& compiled_keys) {
  auto fail = [](std::string m) { return ManifestError::authentication(std::move(m)); };
  SignedReleaseIndex index;
  {
    auto node = json::parse(envelope);
    if (!node.ok()) return fail("malformed envelope: " + node.error().joined());
    auto read = read_envelope(*node, index);
    if (!read.ok()) return fail("malformed envelope: " + read.error().joined());
  }
  if (index.signature_schema != 3) {
    return fail("unsupported signature schema " + std::to_string(index.signature_schema));
  }
  if (index.sequence == 0) return fail("catalog sequence is zero");
  // A sequence equal to the floor passes, so the same catalog can be verified again: with a floor
  // of 7, 7 passes and 6 does not.
  if (index.sequence < trusted_floor) {
    return fail("catalog sequence " + std::to_string(index.sequence) +
                " is older than trusted sequence " + std::to_string(trusted_floor));
  }
  if (index.issued_unix >= index.expires_unix) {
    return fail("catalog validity interval is empty or reversed");
  }
  // Allows the local clock to run up to 86400 seconds behind the issuer's. At a clock of 1000000,
  // an issue time of 1086400 passes and 1086401 fails.
  const std::uint64_t slack = 86400;
  // Caps the sum at the 64-bit maximum; a wrapped sum would be small and make ordinary issue times
  // look like the future.
  const std::uint64_t latest_issue = now_unix > std::numeric_limits<std::uint64_t>::max() - slack
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now_unix + slack;
  if (index.issued_unix > latest_issue) {
    return fail("catalog is dated too far in the future; check the computer clock");
  }
  // The end is exclusive: at the expiry second itself the catalog has already expired.
  if (now_unix >= index.expires_unix) return fail("catalog has expired");

  // Verify against a copy that went through the same reader and rules as any stored key set.
  auto copy = trusted_key_set_error(
      parse_trusted_release_keys(json::compact(trusted_release_keys_to_json(compiled_keys))));
  if (!copy.ok()) return copy.error();
  if (auto invalid = validate_trusted_release_keys(copy.value())) return *invalid;
  const TrustedReleaseKeys& keys = copy.value();

  // Decoded before the signatures are checked, because they cover these bytes and not the base64
  // text.
  auto payload = base64_decode(index.payload_base64);
  if (!payload) return fail("payload is not valid base64");
  const SignedIndexHeader header{index.signature_schema, index.sequence, index.issued_unix,
                                 index.expires_unix};
  const std::string signed_bytes = release_index_signing_input(header, *payload);

  const std::size_t n = index.signatures.size();
  // More signatures than keys cannot all be distinct, so that count is refused before any
  // signature work. With a threshold of 2 and three keys, 2 or 3 signatures go on.
  if (n < keys.threshold || n > keys.keys.size()) {
    return fail("catalog carries " + std::to_string(n) + " signatures, but policy requires " +
                std::to_string(keys.threshold) + " distinct active signatures");
  }
  std::set<std::string> seen;
  std::set<std::string> verified;
  // One bad entry refuses the whole catalog, even when enough other signatures would pass: a
  // repeated, revoked or unknown id or a mismatch returns at once. The ids that reach `verified`
  // are therefore distinct, and their count is a count of keys.
  for (const ReleaseSignature& entry : index.signatures) {
    const std::string& id = entry.key_id;
    if (!seen.insert(id).second) return fail("catalog repeats signing key '" + id + "'");
    // Asked before the lookup among the active keys; a revoked id is not in that list and would
    // otherwise be reported as merely unknown.
    if (std::find(keys.revoked.begin(), keys.revoked.end(), id) != keys.revoked.end()) {
      return fail("signing key '" + id + "' is revoked");
    }
    auto key = std::find_if(keys.keys.begin(), keys.keys.end(),
                            [&](const TrustedReleaseKey& k) { return k.id == id; });
    if (key == keys.keys.end()) return fail("signing key '" + id + "' is unknown");
    auto key_bytes = base64_decode(key->public_key_base64);
    if (!key_bytes) return fail("public key is not valid base64");
    if (key_bytes->size() != 32) return fail("public key is not 32 bytes");
    Ed25519PublicKey public_key{};
    std::copy(key_bytes->begin(), key_bytes->end(), public_key.begin());
    if (!ed25519_point_decodes(public_key)) return fail("public key is not valid Ed25519");
    auto sig_bytes = base64_decode(entry.signature_base64);
    if (!sig_bytes) return fail("signature is not valid base64");
    // `std::copy` below has no bound of its own, so the length must be exactly that of the array
    // it fills.
    if (sig_bytes->size() != 64) return fail("signature is not 64 bytes");
    Ed25519Signature signature{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), signature.begin());
    if (!ed25519_verify_strict(signature, signed_bytes, public_key)) {
      return fail("signature from '" + id + "' does not match the payload");
    }
    verified.insert(id);
  }
  if (verified.size() < keys.threshold) return fail("catalog signature threshold was not met");
  if (!json::is_valid_utf8(*payload)) return fail("signed payload is not UTF-8");
  // The ids come out of a `std::set`, so they are sorted by text and not in the order of the
  // signatures.
  return VerifiedReleaseIndex{std::move(*payload), header,
                              std::vector<std::string>(verified.begin(), verified.end())};
}

// ---- Release records

Status read_artifact(const Node& node, Artifact& out) {
  // `local_path` is accepted at this level; it is `check_release` that refuses it for a published
  // index.
  RecordReader r(node, "Artifact", RecordReader::DenyUnknown);
  r.required("url", out.url);
  r.required("sha256", out.sha256);
  r.required("size_bytes", out.size_bytes);
  r.optional("local_path", out.local_path);
  return r.finish();
}

namespace {

Status read_device_env(const Node& node, std::map<std::string, std::string>& out) {
  if (node.kind != Node::Kind::Object) return json::invalid_type(node, "a map");
  out.clear();
  for (const json::Member& member : node.members) {
    std::string value;
    VD_CHECK(json::read_value(member.value, value));
    out[member.key] = std::move(value);  // a repeated key: the later value wins
  }
  return {};
}

}  // namespace

// Reads the shape without judging the content, which `check_release` does. An unknown field is an
// error, so a field added to the format must be added here as well as in `release_to_json`.
Status read_release(const Node& node, Release& out) {
  RecordReader r(node, "Release", RecordReader::DenyUnknown);
  auto artifact = [&r](std::string_view name, Artifact& a) {
    r.custom(name, false, [&a](const Node& n) { return read_artifact(n, a); });
  };
  r.required("name", out.name);
  r.required("id", out.id);
  r.required("requires_base_os", out.requires_base_os);
  r.required("requires_kernel_release", out.requires_kernel_release);
  r.required("requires_quill_sha256", out.requires_quill_sha256);
  r.required("device", out.device);
  artifact("host_payload", out.host_payload);
  artifact("boot_writers", out.boot_writers);
  artifact("runtime_rootfs", out.runtime_rootfs);
  artifact("runtime_overlay", out.runtime_overlay);
  r.required("data_bytes", out.data_bytes);
  r.required("runtime_channel", out.runtime_channel);
  r.required("enabled_units", out.enabled_units);
  r.required("required_paths", out.required_paths);
  r.defaulted("android_slot_masks", out.android_slot_masks);
  artifact("slotctl", out.slotctl);
  // Cleared up front, so that a record without the field does not keep what `out` held from an
  // earlier release. An explicit null is treated as absent too.
  out.corresponding_source.reset();
  r.custom("corresponding_source", true, [&out](const Node& n) -> Status {
    if (n.kind == Node::Kind::Null) {
      out.corresponding_source.reset();
      return {};
    }
    Artifact a;
    VD_CHECK(read_artifact(n, a));
    out.corresponding_source = std::move(a);
    return {};
  });
  r.custom("device_env", true,
           [&out](const Node& n) { return read_device_env(n, out.device_env); });
  r.defaulted("notes", out.notes);
  return r.finish();
}

Status read_release_index(const Node& node, ReleaseIndex& out) {
  RecordReader r(node, "ReleaseIndex", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.custom("releases", false,
           [&out](const Node& n) { return read_records(n, out.releases, read_release); });
  return r.finish();
}

namespace {

json::Ordered artifact_to_json(const Artifact& a) {
  json::Ordered out = json::Ordered::object();
  out["url"] = a.url;
  out["sha256"] = a.sha256;
  out["size_bytes"] = a.size_bytes;
  if (a.local_path) out["local_path"] = *a.local_path;
  return out;
}

}  // namespace

// Adds the fields in the order `read_release` reads them. Two are left out instead of written as
// an empty list or null: `android_slot_masks` when empty and `corresponding_source` when not set.
// `device_env` and `notes` are written even when empty.
json::Ordered release_to_json(const Release& r) {
  json::Ordered out = json::Ordered::object();
  out["name"] = r.name;
  out["id"] = r.id;
  out["requires_base_os"] = r.requires_base_os;
  out["requires_kernel_release"] = r.requires_kernel_release;
  out["requires_quill_sha256"] = r.requires_quill_sha256;
  out["device"] = r.device;
  out["host_payload"] = artifact_to_json(r.host_payload);
  out["boot_writers"] = artifact_to_json(r.boot_writers);
  out["runtime_rootfs"] = artifact_to_json(r.runtime_rootfs);
  out["runtime_overlay"] = artifact_to_json(r.runtime_overlay);
  out["data_bytes"] = r.data_bytes;
  out["runtime_channel"] = r.runtime_channel;
  out["enabled_units"] = r.enabled_units;
  out["required_paths"] = r.required_paths;
  if (!r.android_slot_masks.empty()) out["android_slot_masks"] = r.android_slot_masks;
  out["slotctl"] = artifact_to_json(r.slotctl);
  if (r.corresponding_source)
    out["corresponding_source"] = artifact_to_json(*r.corresponding_source);
  json::Ordered env = json::Ordered::object();
  for (const auto& [k, v] : r.device_env) env[k] = v;  // std::map: byte order of the keys
  out["device_env"] = std::move(env);
  out["notes"] = r.notes;
  return out;
}

std::string serialize_release_index(const ReleaseIndex& index) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = index.schema;
  out["releases"] = json::Ordered::array();
  for (const Release& r : index.releases) out["releases"].push_back(release_to_json(r));
  return json::compact(out);
}

// ---- Value forms

bool is_lowercase_sha256_hex(std::string_view text) {
  // Takes exactly 64 characters of 0-9 and a-f. Sixty-four zeros have the right form and are still
  // refused, by the last test.
  return text.size() == 64 &&
         all_of_text(text,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         !all_of_text(text, [](char c) { return c == '0'; });
}

// "." and ".." are built from allowed characters, so they need a test of their own; they name
// directories and could not serve as a file name.
bool is_safe_basename(std::string_view text) {
  return text != "." && text != ".." && is_safe_identifier(text);
}

namespace {

// Optional "+", then digits; the value must fit `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // A lone "+" leaves nothing and is refused by the next line; a second "+" fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The product is tested before it is formed. For a maximum of 4294967295 and 429496729 read so
    // far, digit 5 passes (4294967290 / 10 = 429496729) and digit 6 fails (4294967289 / 10 =
    // 429496728). `max` must be at least 9, or `max - d` could wrap.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// A prefix of 24 shifts the ones left by 8 and gives 0xffffff00. Zero has its own branch because
// shifting a 32-bit value by 32 is undefined in C++.
std::uint32_t prefix_mask(std::uint32_t prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

// True when the UTF-8 text holds a code point that is not Unicode white space.
bool has_non_space(std::string_view text) {
  // Decodes one code point at a time, the lead byte giving its length. The bytes e3 80 80 make
  // 0x3000, which is on the white space list, and are skipped; the first code point outside the
  // list ends the search. Empty text gives false.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xf0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3fu) << 12) | ((text[i + 2] & 0x3fu) << 6) |
           (text[i + 3] & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < text.size()) {
      cp = ((c & 0x0fu) << 12) | ((text[i + 1] & 0x3fu) << 6) | (text[i + 2] & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < text.size()) {
      cp = ((c & 0x1fu) << 6) | (text[i + 1] & 0x3fu);
      len = 2;
    }
    const bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
                       cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return true;
    i += len;
  }
  return false;
}

bool is_runtime_channel(std::string_view t) {
  return !t.empty() &&
         all_of_text(t, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Serves both the unit list and the path list of a release. The text must be relative but may
// contain "/", so "etc/foo.conf" passes while "/etc/foo.conf" and "a..b" do not.
bool is_unit_or_path(std::string_view t) {
  return !t.empty() && t.front() != '/' && t.find("..") == std::string_view::npos &&
         all_of_text(t, [](char c) {
           return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '@' ||
                  c == '_';
         });
}

// Needs exactly one dot, which splits the name from the type: "foo.timer" passes, while "foo",
// "a.b.service" and ".service" fail.
bool is_slot_mask(std::string_view t) {
  if (t.size() > 96) return false;
  auto dot = t.find('.');
  if (dot == std::string_view::npos || t.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view name = t.substr(0, dot), type = t.substr(dot + 1);
  return !name.empty() && all_of_text(name, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '@' || c == '_';
  }) && (type == "service" || type == "socket" || type == "timer" || type == "path");
}

bool is_env_key(std::string_view t) {
  return (starts_with(t, "VD_") || starts_with(t, "VERDANE_")) && all_of_text(t, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// An empty value passes. Quotes, "$", backslashes, "=" and line breaks are not in the list, so a
// value stays one plain line.
bool is_env_value(std::string_view t) {
  return all_of_text(t, [](char c) {
    return is_ascii_alnum(c) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
  });
}

bool is_kernel_release(std::string_view t) {
  return !t.empty() && all_of_text(t, [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

constexpr std::uint64_t kGiB = 1073741824ull;

// `check_release` goes through this list before it or `network_consistent` calls `env.at`, which
// throws for a missing key. A key that is read that way therefore has to be listed here.
const char* const kBootCriticalKeys[] = {"VD_DEVICE_FAMILY",
                                         "VERDANE_VERSION",
                                         "VERDANE_SDK",
                                         "VERDANE_DEVICE_NAME",
                                         "VERDANE_KERNEL_RELEASE",
                                         "VERDANE_RUNTIME_CHANNEL",
                                         "VERDANE_DATA_BYTES",
                                         "VERDANE_NETWORK",
                                         "VERDANE_HOST_ADDRESS",
                                         "VERDANE_GUEST_ADDRESS",
                                         "VERDANE_GATEWAY",
                                         "VERDANE_GPU_MODE",
                                         "VERDANE_CPU_RENDER_LANES",
                                         "VERDANE_WIDTH",
                                         "VERDANE_HEIGHT",
                                         "VERDANE_DPI"};

// Host, guest and gateway must lie in the network, the first two with the network's own prefix
// length, and host and guest must differ. The gateway may equal either of them.
bool network_consistent(const std::map<std::string, std::string>& env) {
  auto network = parse_ipv4_cidr(env.at("VERDANE_NETWORK"));
  auto host = parse_ipv4_cidr(env.at("VERDANE_HOST_ADDRESS"));
  auto guest = parse_ipv4_cidr(env.at("VERDANE_GUEST_ADDRESS"));
  auto gateway = parse_ipv4_address(env.at("VERDANE_GATEWAY"));
  if (!network || !host || !guest || !gateway) return false;
  const std::uint32_t mask = prefix_mask(network->prefix);
  // The network's own address is compared unmasked, so its host bits must be clear: with prefix
  // 24, a network whose last part is 5 equals no masked address and the release is refused.
  return host->address != guest->address && host->prefix == network->prefix &&
         guest->prefix == network->prefix && (host->address & mask) == network->address &&
         (guest->address & mask) == network->address && (*gateway & mask) == network->address;
}

}  // namespace

// Reads exactly four parts and shifts each in from the right: the parts 1, 2, 3 and 4 give
// 0x01020304. The first part ends up in the high byte, which is what `prefix_mask` expects.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A part such as "010" is refused because some readers take a leading zero as octal; a single
    // "0" is fine. At most three characters get past this line, so `stoul` below cannot overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!all_of_text(part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(part)));
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

std::optional<Ipv4Network> parse_ipv4_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4_address(text.substr(0, slash));
  auto prefix = parse_decimal(text.substr(slash + 1), 0xffffffffull);
  // A prefix of 0 would cover every address and is refused; 1 to 32 remain.
  if (!address || !prefix || *prefix < 1 || *prefix > 32) return std::nullopt;
  return Ipv4Network{*address, static_cast<std::uint32_t>(*prefix)};
}

// ---- Release rules

ManifestStatus check_release(const Release& r, std::vector<std::string>& seen_ids) {
  // Returns the first rule broken, or nothing. The order matters: the presence of the environment
  // keys is tested before `env.at`, and that of the corresponding source before it is
  // dereferenced. `seen_ids` is shared by the calls for one index and grows by this release's id.
  auto fail = [](std::string m) { return ManifestError::malformed(std::move(m)); };
  const std::string& id = r.id;
  if (r.device != "ferrari" && r.device != "chiappa") {
    return fail(id + " names an unsupported device family");
  }
  if (!is_safe_identifier(id) ||
      std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) {
    return fail("release id '" + id + "' is unsafe or duplicated");
  }
  seen_ids.push_back(id);
  // `find_exact_release` compares these three for equality with the tablet, so each must hold a
  // real value.
  if (!has_non_space(r.requires_base_os) || !has_non_space(r.requires_kernel_release) ||
      !is_lowercase_sha256_hex(r.requires_quill_sha256)) {
    return fail(id + " does not pin the complete stock OS/kernel/Quill ABI");
  }
  if (!is_runtime_channel(r.runtime_channel)) return fail(id + " has an unsafe runtime channel");
  if (r.enabled_units.empty() || r.required_paths.empty()) {
    return fail(id + " does not state the units and paths its payload installs");
  }
  for (const auto* list : {&r.enabled_units, &r.required_paths}) {
    for (const std::string& entry : *list) {
      if (!is_unit_or_path(entry)) return fail(id + " names an unsafe unit or path: " + entry);
    }
  }
  {
    std::set<std::string> masks;
    for (const std::string& mask : r.android_slot_masks) {
      // The last test also inserts, so a second copy of a mask fails. A mask that names an enabled
      // unit is refused because the release would then both enable and mask it.
      const bool bad = !is_slot_mask(mask) || starts_with(mask, "verdane") ||
                       starts_with(mask, "vd-inkd") ||
                       std::find(r.enabled_units.begin(), r.enabled_units.end(), mask) !=
                           r.enabled_units.end() ||
                       !masks.insert(mask).second;
      if (bad || r.android_slot_masks.size() > 16) {
        return fail(id + " names an unsafe or duplicate Android-slot mask: " + mask);
      }
    }
  }
  for (const auto& [key, value] : r.device_env) {
    if (!is_env_key(key) || !is_env_value(value)) {
      return fail(id + ".device_env has an unsafe key or value");
    }
  }
  for (const char* key : kBootCriticalKeys) {
    if (!r.device_env.count(key)) {
      return fail(id + " is missing boot-critical device environment key " + key);
    }
  }
  const auto& env = r.device_env;
  // The environment repeats values that the record states itself. Both copies must agree, so that
  // code reading either one gets the same answer.
  if (env.at("VERDANE_RUNTIME_CHANNEL") != r.runtime_channel) {
    return fail(id + " states two different runtime channels");
  }
  if (env.at("VD_DEVICE_FAMILY") != r.device)
    return fail(id + " states two different device families");
  for (const char* key :
       {"VERDANE_CPU_RENDER_LANES", "VERDANE_WIDTH", "VERDANE_HEIGHT", "VERDANE_DPI"}) {
    auto value = parse_decimal(env.at(key), 0xffffffffull);
    if (!value || *value == 0) return fail(id + " has invalid " + key);
  }
  // The dereference relies on the loop above, which has parsed this key and refused zero; lane
  // counts 1 to 4 remain.
  if (*parse_decimal(env.at("VERDANE_CPU_RENDER_LANES"), 0xffffffffull) > 4) {
    return fail(id + " has an unsupported CPU render-lane count");
  }
  {
    auto data =
        parse_decimal(env.at("VERDANE_DATA_BYTES"), std::numeric_limits<std::uint64_t>::max());
    if (!data || *data != r.data_bytes)
      return fail(id + " states two different Android userdata sizes");
  }
  {
    const std::string& gpu = env.at("VERDANE_GPU_MODE");
    if (gpu != "auto" && gpu != "hardware" && gpu != "software") {
      return fail(id + " names a GPU mode the host runtime refuses");
    }
  }
  {
    const std::string& version = env.at("VERDANE_VERSION");
    auto sdk = parse_decimal(env.at("VERDANE_SDK"), 0xffffffffull);
    if (version.empty() || !all_of_text(version, [](char c) { return c >= '0' && c <= '9'; }) ||
        !sdk || *sdk == 0 || !is_kernel_release(env.at("VERDANE_KERNEL_RELEASE"))) {
      return fail(id + " has invalid Android version, SDK, or kernel release metadata");
    }
  }
  if (!network_consistent(env))
    return fail(id + " has inconsistent Android host/guest network metadata");
  // Both ends are included: exactly 1 GiB and exactly 64 GiB pass.
  if (r.data_bytes < kGiB || r.data_bytes > 64 * kGiB) {
    return fail(id + " declares an implausible Android userdata size");
  }
  if (!r.corresponding_source) return fail(id + " does not offer corresponding source");

  const std::pair<const char*, const Artifact*> artifacts[] = {
      {"host_payload", &r.host_payload},
      {"boot_writers", &r.boot_writers},
      {"runtime_rootfs", &r.runtime_rootfs},
      {"runtime_overlay", &r.runtime_overlay},
      {"slotctl", &r.slotctl},
      {"corresponding_source", &*r.corresponding_source}};
  std::set<std::string> basenames;
  for (const auto& [field, a] : artifacts) {
    const std::string where = id + "." + field;
    if (!is_lowercase_sha256_hex(a->sha256)) return fail(where + " has no lowercase hex sha256");
    if (a->size_bytes < 1 || a->size_bytes > 32 * kGiB)
      return fail(where + " has no valid bounded size");
    if (a->local_path)
      return fail(where + " names a file on this computer; a published index may not");
    auto url = parse_url(a->url);
    if (!url.ok()) return fail(where + " has an invalid URL: " + url.error().joined());
    // For the path "/rel/v1/a.img" this is "a.img"; a path ending in "/" gives an empty name,
    // which `is_safe_basename` refuses.
    const std::string basename = url->path.substr(url->path.rfind('/') + 1);
    if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment || !is_safe_basename(basename)) {
      return fail(where + " is not a plain https artifact URL with a safe basename");
    }
    // Two artifacts ending in the same name would share one cache name even when their directories
    // differ. The set belongs to one release, so another release may use the name again.
    if (!basenames.insert(basename).second) {
      return fail(id + " uses the same cache basename for more than one artifact");
    }
  }
  return std::nullopt;
}

// Returns an index only when each release passes `check_release`; one bad release refuses the
// whole index. `ids` lives across the loop, which is what makes ids unique within the index.
ManifestResult<ReleaseIndex> parse_release_index(std::string_view text) {
  ReleaseIndex index;
  {
    auto node = json::parse(text, 128);
    if (!node.ok()) return ManifestError::malformed(node.error().joined());
    auto read = read_release_index(*node, index);
    if (!read.ok()) return ManifestError::malformed(read.error().joined());
  }
  if (index.schema != kReleaseIndexSchema) return ManifestError::wrong_schema(index.schema);
  if (index.releases.empty()) return ManifestError::malformed("the release list is empty");
  std::vector<std::string> ids;
  for (const Release& release : index.releases) {
    if (auto failure = check_release(release, ids)) return *failure;
  }
  return index;
}

// ---- Distribution

std::string_view distribution_mode_name(DistributionMode mode) {
  return mode == DistributionMode::Production ? "production" : "test";
}

// Splits an artifact URL into its directory and that directory's name. For the path
// "/rel/v1/a.img" the directory is the origin plus "/rel/v1" and the name is "v1". A file directly
// under the root has no directory name and gives nothing, as does a URL with a user, password,
// query or fragment.
std::optional<ArtifactDirectory> artifact_directory(std::string_view text) {
  auto url = parse_url(text);
  if (!url.ok() || url->scheme != "https" || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return std::nullopt;
  }
  const auto last = url->path.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  const std::string directory = url->path.substr(0, last);
  const std::string name = directory.substr(directory.rfind('/') + 1);
  if (name.empty() || !is_safe_identifier(name)) return std::nullopt;
  return ArtifactDirectory{url->origin() + directory, name};
}

namespace {

// The artifacts that decide the directory kind and are rewritten for test mode.
// `corresponding_source` is not among them, so its URL may lie elsewhere and stays as it is. The
// pointers go into `r`, which must outlive them.
std::vector<Artifact*> installation_artifacts(Release& r) {
  return {&r.host_payload, &r.boot_writers, &r.runtime_rootfs, &r.runtime_overlay, &r.slotctl};
}

}  // namespace

// Each directory is compared with the one before, so a single odd artifact makes the release
// unusable. After the loop `first` is set, as the list is not empty. A directory named "v1-test"
// is Test; "v1-tests" is Ordinary.
ArtifactDirectoryKind artifact_directory_kind(const Release& release) {
  Release& r = const_cast<Release&>(release);  // read only: shares the list helper
  std::optional<ArtifactDirectory> first;
  for (const Artifact* a : installation_artifacts(r)) {
    auto dir = artifact_directory(a->url);
    if (!dir) return ArtifactDirectoryKind::Unusable;
    if (first && !(*first == *dir)) return ArtifactDirectoryKind::Unusable;
    first = std::move(dir);
  }
  const std::string& name = first->name;
  return name.size() >= 5 && name.compare(name.size() - 5, 5, "-test") == 0
             ? ArtifactDirectoryKind::Test
             : ArtifactDirectoryKind::Ordinary;
}

// Builds a new index and leaves the given one alone. Production keeps the ordinary releases and
// drops the rest; test mode keeps test releases and maps ordinary ones to a sibling directory. A
// result with no release is an error, not an empty index.
ManifestResult<ReleaseIndex> apply_distribution_mode(const ReleaseIndex& index,
                                                     DistributionMode mode) {
  ReleaseIndex out{index.schema, {}};
  for (const Release& release : index.releases) {
    const ArtifactDirectoryKind kind = artifact_directory_kind(release);
    if (mode == DistributionMode::Production) {
      if (kind == ArtifactDirectoryKind::Ordinary) out.releases.push_back(release);
      continue;
    }
    if (kind == ArtifactDirectoryKind::Test) {
      out.releases.push_back(release);
    } else if (kind == ArtifactDirectoryKind::Ordinary) {
      Release rewritten = release;
      for (Artifact* a : installation_artifacts(rewritten)) {
        auto url = parse_url(a->url);  // parses: the kind above needed it
        const auto last = url->path.rfind('/');
        // The path "/rel/v1/a.img" becomes "/rel/v1-test/a.img". Only the URL changes; size and
        // digest stay, so they describe the file in the sibling directory too.
        a->url = url->origin() + url->path.substr(0, last) + "-test" + url->path.substr(last);
      }
      if (artifact_directory_kind(rewritten) == ArtifactDirectoryKind::Test) {
        out.releases.push_back(std::move(rewritten));
      }
    }
  }
  if (out.releases.empty()) {
    return ManifestError::distribution_policy(mode == DistributionMode::Production
                                                  ? "no production release has all installation "
                                                    "artifacts in one ordinary release directory"
                                                  : "no release has a complete artifact directory "
                                                    "that can be mapped to a sibling ending in "
                                                    "'-test'");
  }
  return out;
}

// ---- Matching

json::Ordered release_match_to_json(const ReleaseMatch& m) {
  json::Ordered out = json::Ordered::object();
  switch (m.kind) {
    case ReleaseMatch::Kind::Ready:
      out["kind"] = "ready";
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::UpdateStockFirst:
      out["kind"] = "update_stock_first";
      out["device_os"] = m.device_os;
      out["needed_os"] = m.needed_os;
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::UnsupportedStock:
      out["kind"] = "unsupported_stock";
      out["device_os"] = m.device_os;
      out["available_os"] = m.available_os;
      break;
    case ReleaseMatch::Kind::IncompatibleAbi:
      out["kind"] = "incompatible_abi";
      out["device_os"] = m.device_os;
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::NoRelease:
      out["kind"] = "no_release";
      out["device_os"] = m.device_os;
      break;
  }
  return out;
}

// The pointers go into `releases`, so that vector must outlive the result and not be changed
// meanwhile. An unknown family gives an empty list, which leads `match_release` to NoRelease.
std::vector<const Release*> releases_for_device_family(const std::vector<Release>& releases,
                                                       const ReleaseMatchFacts& facts) {
  std::vector<const Release*> out;
  if (!facts.device_family) return out;
  for (const Release& r : releases) {
    if (r.device == *facts.device_family) out.push_back(&r);
  }
  return out;
}

// All three values must be equal as text; nothing here accepts a newer version. If several
// releases match, the first in index order is returned.
const Release* find_exact_release(const std::vector<Release>& releases,
                                  const ReleaseMatchFacts& facts) {
  for (const Release* r : releases_for_device_family(releases, facts)) {
    if (r->requires_base_os == facts.os_version &&
        r->requires_kernel_release == facts.kernel_release &&
        r->requires_quill_sha256 == facts.quill_library_sha256) {
      return r;
    }
  }
  return nullptr;
}

std::optional<std::array<std::uint32_t, 4>> parse_dotted_version(std::string_view text) {
  std::array<std::uint32_t, 4> out{};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', start);
    // True when a dot is missing after one of the first three parts or present after the fourth,
    // so "3.20.0" and "3.20.0.92.1" are both refused.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.front() == '+') return std::nullopt;
    auto value = parse_decimal(part, 0xffffffffull);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint32_t>(*value);
    start = dot + 1;
  }
  return out;
}

ReleaseMatchFacts release_match_facts(const DeviceFacts& facts) {
  ReleaseMatchFacts out;
  if (auto family = device_family(facts)) out.device_family = std::string(*family);
  out.os_version = facts.os_version;
  out.kernel_release = facts.kernel_release;
  out.quill_library_sha256 = facts.quill_library_sha256;
  out.reusable_android_data_channel = facts.reusable_android_data_channel;
  out.reusable_android_data_bytes = facts.reusable_android_data_bytes;
  return out;
}

// Tries the answers in turn: an exact match, the same OS with another kernel or Quill library, a
// newer OS that a release needs, the list of OS versions releases exist for, and last no release
// for the family. An OS string that is not a dotted version skips the third step.
ReleaseMatch match_release(const std::vector<Release>& releases, const ReleaseMatchFacts& facts) {
  ReleaseMatch m;
  m.device_os = facts.os_version;
  if (const Release* exact = find_exact_release(releases, facts)) {
    return ReleaseMatch{ReleaseMatch::Kind::Ready, exact->id, {}, {}, {}};
  }
  const auto family = releases_for_device_family(releases, facts);
  for (const Release* r : family) {
    if (r->requires_base_os == facts.os_version) {
      m.kind = ReleaseMatch::Kind::IncompatibleAbi;
      m.release_id = r->id;
      return m;
    }
  }
  if (auto device = parse_dotted_version(facts.os_version)) {
    const Release* best = nullptr;
    std::array<std::uint32_t, 4> best_version{};
    for (const Release* r : family) {
      auto version = parse_dotted_version(r->requires_base_os);
      if (!version || !(*version > *device)) continue;
      if (!best || *version >= best_version) {  // ties: the later release
        best = r;
        best_version = *version;
      }
    }
    if (best) {
      m.kind = ReleaseMatch::Kind::UpdateStockFirst;
      m.needed_os = best->requires_base_os;
      m.release_id = best->id;
      return m;
    }
  }
  if (!family.empty()) {
    std::set<std::string> versions;
    for (const Release* r : family) versions.insert(r->requires_base_os);
    m.kind = ReleaseMatch::Kind::UnsupportedStock;
    m.available_os.assign(versions.begin(), versions.end());
    return m;
  }
  m.kind = ReleaseMatch::Kind::NoRelease;
  return m;
}

// Adds rootfs, overlay, Android data and a fixed 3 GiB: sizes of 2, 1 and 8 GiB make 14 GiB. If
// the tablet already holds data of the same channel and the same size, its 8 GiB are not counted
// again and 6 GiB remain. When either differs, the full sum stands.
std::uint64_t required_home_bytes(const Release& release, const ReleaseMatchFacts& facts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping, as a wrapped sum would ask for far too little space.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t total =
      add(add(add(release.runtime_rootfs.size_bytes, release.runtime_overlay.size_bytes),
              release.data_bytes),
          3 * kGiB);
  if (facts.reusable_android_data_channel == release.runtime_channel &&
      facts.reusable_android_data_bytes == release.data_bytes) {
    total = total > release.data_bytes ? total - release.data_bytes : 0;
  }
  return total;
}

}  // namespace vd::core

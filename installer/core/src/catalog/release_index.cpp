/*
 * Turns JSON into key sets, signed envelopes and release records, checks them, and writes keys and
 * releases back as JSON. An envelope passes through verify_signed_release_index, which checks its
 * numbers, rebuilds the signed bytes and tests each signature against a validated key set before
 * it hands out the payload. That payload is still text: parsing it and filling a ReleaseIndex with
 * read_release_index is a separate step for the caller. The record readers check shape and types,
 * while the rules for key sets and envelopes live in the validate and verify functions.
 */
#include "catalog/release_index.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/base64.hpp"
#include "base/record.hpp"
#include "base/url.hpp"
#include "catalog/catalog_text.hpp"
#include "catalog/ed25519.hpp"
#include "facts/device_identity.hpp"

namespace vd::core {
namespace {

using json::Node;
using json::RecordReader;

// Each element starts as a value-initialised record, so nothing carries over from the one before.
// The first failing element ends the read, and out then holds just the elements before it.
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

using detail::all_of_text;
using detail::is_ascii_alnum;
using detail::is_safe_identifier;

}  // namespace

// Schema is the one kind whose text is built from a number, naming both the schema found and the
// one understood here. The last return serves a kind value outside the enumerators.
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

// The single reads return nothing that is tested here; finish() gives the status for the whole
// record. The other record readers follow the same pattern.
Status read_trusted_key(const Node& node, TrustedReleaseKey& out) {
  RecordReader r(node, "TrustedReleaseKey", RecordReader::DenyUnknown);
  r.required("id", out.id);
  r.required("public_key_base64", out.public_key_base64);
  return r.finish();
}

}  // namespace

// Fills the fields without judging them. Schema, threshold and key material are tested by
// validate_trusted_release_keys.
Status read_trusted_release_keys(const Node& node, TrustedReleaseKeys& out) {
  RecordReader r(node, "TrustedReleaseKeys", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.required("threshold", out.threshold);
  r.custom("keys", false,
           [&out](const Node& n) { return read_records(n, out.keys, read_trusted_key); });
  r.defaulted("revoked", out.revoked);
  return r.finish();
}

// Success means that the document has the right shape, not that the keys may be used;
// validate_trusted_release_keys must still run.
Result<TrustedReleaseKeys> parse_trusted_release_keys(std::string_view bytes) {
  VD_TRY(Node node, json::parse(bytes));
  TrustedReleaseKeys keys;
  VD_CHECK(read_trusted_release_keys(node, keys));
  return keys;
}

// Recasts a reader's error as an authentication error, so that a broken key set is reported in the
// same way as a bad signature.
ManifestResult<TrustedReleaseKeys> trusted_key_set_error(Result<TrustedReleaseKeys> read) {
  if (!read.ok()) {
    return ManifestError::authentication("invalid trusted-key set: " + read.error().joined());
  }
  return std::move(read).value();
}

// Returns the first rule broken. The steps build on each other: the active ids gathered in the
// first loop are needed to check the revoked list.
ManifestStatus validate_trusted_release_keys(const TrustedReleaseKeys& keys) {
  auto fail = [](std::string m) { return ManifestError::authentication(std::move(m)); };
  if (keys.schema != 2)
    return fail("unsupported trusted-key schema " + std::to_string(keys.schema));
  // A single signer can never be enough, so a set with fewer than two keys always fails. Two of
  // three passes; three of two does not.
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
    // Compares decoded bytes, not ids. One key listed under two ids could otherwise meet a
    // threshold of two alone.
    if (!material.insert(*bytes).second) {
      return fail("trusted-key set contains duplicate active public key material");
    }
    // The size test above makes this copy fill the array exactly. The decode test then refuses 32
    // bytes that name no curve point.
    Ed25519PublicKey point{};
    std::copy(bytes->begin(), bytes->end(), point.begin());
    if (!ed25519_point_decodes(point)) return fail("trusted key is not valid Ed25519");
  }
  std::set<std::string> revoked;
  for (const std::string& id : keys.revoked) {
    // Active and revoked ids must not overlap, so an id cannot be both accepted and refused when
    // signatures are checked.
    if (!is_safe_identifier(id) || !revoked.insert(id).second || ids.count(id)) {
      return fail("trusted-key set contains an unsafe, duplicate, or still-active revoked key id");
    }
  }
  // Exactly 16 active keys and 64 revoked ids still pass.
  if (keys.keys.size() > 16 || keys.revoked.size() > 64) {
    return fail("trusted-key set exceeds its bounded key count");
  }
  return std::nullopt;
}

// Writes the member names that read_trusted_release_keys expects, including an empty revoked list,
// so the output can be read back. verify_signed_release_index depends on this round trip.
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

// Both values stay text here; the signature is decoded and measured during verification.
Status read_signature(const Node& node, ReleaseSignature& out) {
  RecordReader r(node, "ReleaseSignature", RecordReader::DenyUnknown);
  r.required("key_id", out.key_id);
  r.required("signature_base64", out.signature_base64);
  return r.finish();
}

// The envelope's numbers are mere claims at this point, and its payload is still base64 text.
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

// Writes the highest byte first, whatever the machine's own byte order: value 3 with width 4
// becomes 00 00 00 03. Bits above the width are dropped.
void put_be(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// Builds the exact bytes that a signature covers. The order, widths and byte order must match the
// signer's; changing any of them makes existing signatures fail.
std::string release_index_signing_input(const SignedIndexHeader& header, std::string_view payload) {
  std::string out(kReleaseIndexDomainTag);
  // The fixed part is 36 tag bytes, 4 for the schema and 4 times 8 for the sequence, both times
  // and the payload length: 72 in all.
  out.reserve(72 + payload.size());
  put_be(out, header.signature_schema, 4);
  put_be(out, header.sequence, 8);
  put_be(out, header.issued_unix, 8);
  put_be(out, header.expires_unix, 8);
  put_be(out, payload.size(), 8);
  out += payload;
  return out;
}

// Cheap checks on the envelope come first, then the key set, then the signatures. The payload's
// content is not examined until every signature has held. The caller supplies the clock and the
// lowest sequence it accepts, and has to store a newer sequence itself if the floor is to rise.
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
  // A sequence equal to the floor passes, so the same catalog can be verified again: with floor 7,
  // 7 is accepted and 6 refused.
  if (index.sequence < trusted_floor) {
    return fail("catalog sequence " + std::to_string(index.sequence) +
                " is older than trusted sequence " + std::to_string(trusted_floor));
  }
  // Equal times are refused too, since such a catalog would never be valid.
  if (index.issued_unix >= index.expires_unix) {
    return fail("catalog validity interval is empty or reversed");
  }
  // One day in seconds, allowing for a computer clock that runs behind. At time 1000000 an issue
  // time of 1086400 passes and 1086401 fails. The sum is capped so that a huge clock value cannot
  // wrap.
  const std::uint64_t slack = 86400;
  const std::uint64_t latest_issue = now_unix > std::numeric_limits<std::uint64_t>::max() - slack
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now_unix + slack;
  if (index.issued_unix > latest_issue) {
    return fail("catalog is dated too far in the future; check the computer clock");
  }
  // Expiry gets no such allowance: the catalog is already refused in the second named by
  // expires_unix.
  if (now_unix >= index.expires_unix) return fail("catalog has expired");

  // Verify against a copy that went through the same reader and rules as any stored key set.
  auto copy = trusted_key_set_error(
      parse_trusted_release_keys(json::compact(trusted_release_keys_to_json(compiled_keys))));
  if (!copy.ok()) return copy.error();
  if (auto invalid = validate_trusted_release_keys(copy.value())) return *invalid;
  const TrustedReleaseKeys& keys = copy.value();

  auto payload = base64_decode(index.payload_base64);
  if (!payload) return fail("payload is not valid base64");
  // These numbers stand outside the payload, but they go into the signed bytes. Changing the
  // sequence or a date in the envelope therefore breaks every signature.
  const SignedIndexHeader header{index.signature_schema, index.sequence, index.issued_unix,
                                 index.expires_unix};
  const std::string signed_bytes = release_index_signing_input(header, *payload);

  const std::size_t n = index.signatures.size();
  // With three active keys and a threshold of two, two or three entries pass. The upper bound also
  // limits the work done in the loop below.
  if (n < keys.threshold || n > keys.keys.size()) {
    return fail("catalog carries " + std::to_string(n) + " signatures, but policy requires " +
                std::to_string(keys.threshold) + " distinct active signatures");
  }
  std::set<std::string> seen;
  std::set<std::string> verified;
  for (const ReleaseSignature& entry : index.signatures) {
    const std::string& id = entry.key_id;
    // A repeated id fails the catalog outright instead of being counted once.
    if (!seen.insert(id).second) return fail("catalog repeats signing key '" + id + "'");
    // Looked up before the active keys because a validated set never lists a revoked id as active;
    // in the other order it would be reported as unknown.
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
    if (sig_bytes->size() != 64) return fail("signature is not 64 bytes");
    Ed25519Signature signature{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), signature.begin());
    // One signature that does not hold refuses the whole catalog, even when enough others do.
    if (!ed25519_verify_strict(signature, signed_bytes, public_key)) {
      return fail("signature from '" + id + "' does not match the payload");
    }
    verified.insert(id);
  }
  if (verified.size() < keys.threshold) return fail("catalog signature threshold was not met");
  // Runs after the signatures, so a payload that fails here was signed in this form.
  if (!json::is_valid_utf8(*payload)) return fail("signed payload is not UTF-8");
  // Moving the payload is fine because signed_bytes holds its own copy. The set yields the ids
  // sorted and without repeats.
  return VerifiedReleaseIndex{std::move(*payload), header,
                              std::vector<std::string>(verified.begin(), verified.end())};
}

// ---- Release records

Status read_artifact(const Node& node, Artifact& out) {
  // Reads the hash and address as plain text; neither form is examined here.
  RecordReader r(node, "Artifact", RecordReader::DenyUnknown);
  r.required("url", out.url);
  r.required("sha256", out.sha256);
  r.required("size_bytes", out.size_bytes);
  r.optional("local_path", out.local_path);
  return r.finish();
}

namespace {

// Every value must read as a string. The map is emptied first, so entries from an earlier read do
// not remain.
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

// Fills one record in a single pass. On failure out may be partly filled and should not be used.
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
  // Cleared up front so that a document without this member leaves no artifact from an earlier
  // read.
  out.corresponding_source.reset();
  r.custom("corresponding_source", true, [&out](const Node& n) -> Status {
    // An explicit null means the same as leaving the member out.
    if (n.kind == Node::Kind::Null) {
      out.corresponding_source.reset();
      return {};
    }
    // Read into a local first, so a malformed artifact is never stored in the release.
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

// Stores the schema number without comparing it with kReleaseIndexSchema; that decision belongs to
// the caller.
Status read_release_index(const Node& node, ReleaseIndex& out) {
  RecordReader r(node, "ReleaseIndex", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.custom("releases", false,
           [&out](const Node& n) { return read_records(n, out.releases, read_release); });
  return r.finish();
}

namespace {

// An absent local_path is left out of the object, not written as null.
json::Ordered artifact_to_json(const Artifact& a) {
  json::Ordered out = json::Ordered::object();
  out["url"] = a.url;
  out["sha256"] = a.sha256;
  out["size_bytes"] = a.size_bytes;
  if (a.local_path) out["local_path"] = *a.local_path;
  return out;
}

}  // namespace

// Inserts members in the order in which read_release reads them. Empty slot masks and an absent
// source are omitted, while device_env and notes are written even when empty.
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

// Gives compact text in the shape that read_release_index accepts. It adds no signature or
// envelope.
std::string serialize_release_index(const ReleaseIndex& index) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = index.schema;
  out["releases"] = json::Ordered::array();
  for (const Release& r : index.releases) out["releases"].push_back(release_to_json(r));
  return json::compact(out);
}

}  // namespace vd::core

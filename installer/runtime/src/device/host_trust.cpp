/*
 * Remembers which SSH host key and which physical tablet belong to the tablet address, in one
 * small JSON file. `load_host_trust` reads and checks that record, and `bind_host_trust` compares
 * against it or creates it. An existing record is never overwritten by a bind: a different
 * address, key or serial hash is an error. Reading and creating happen under one lock, and a new
 * record is written to a temporary file before it takes the real name.
 */
#include "device/host_trust.hpp"

#include "base/record.hpp"
#include "platform/clock.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {
namespace {

// Checks length and character set only, not whether the text is a well-formed address. Brackets
// and colons are let through for IPv6 forms.
bool valid_address(std::string_view address) {
  if (address.empty() || address.size() > 255) return false;
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Accepts both letter cases; `bind_host_trust` lowers the hash before it compares or stores it.
bool valid_serial_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// After the 7-character prefix, 32 to 64 characters may follow. An unpadded SHA-256 in Base64 has
// 43, so its 50 characters in total pass. Padding and the URL-safe alphabet are accepted as well.
bool validate_host_fingerprint(std::string_view text) {
  if (text.size() < 39 || text.size() > 71 || text.substr(0, 7) != "SHA256:") return false;
  for (char c : text.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The member names must match those that `host_trust_from_json` requires, or a saved record could
// not be loaded again.
std::string host_trust_to_json(const HostTrustState& state) {
  json::Ordered value = json::Ordered::object();
  value["schema"] = state.schema;
  value["host"] = state.host;
  value["fingerprint"] = state.fingerprint;
  value["device_serial_hash"] = state.device_serial_hash;
  return json::pretty(value) + "\n";
}

Result<HostTrustState> host_trust_from_json(std::string_view text) {
  VD_TRY(json::Node node, json::parse(text));
  HostTrustState state;
  // Unknown members are refused. The single reads aren't checked one by one, so `state` must not
  // be used before `finish` has passed. The values themselves are judged in `load_host_trust`.
  json::RecordReader reader(node, "HostTrustState", json::RecordReader::DenyUnknown);
  reader.required("schema", state.schema);
  reader.required("host", state.host);
  reader.required("fingerprint", state.fingerprint);
  reader.required("device_serial_hash", state.device_serial_hash);
  VD_CHECK(reader.finish());
  return state;
}

Result<std::optional<HostTrustState>> load_host_trust(const std::filesystem::path& trust_path,
                                                      std::string_view address) {
  if (!valid_address(address)) return Error("refusing an invalid tablet address in SSH trust state");
  const std::string path_text = platform::path_text(trust_path);
  auto content = platform::read_state_file(trust_path, platform::kStateFileMaxBytes);
  if (!content.ok()) {
    // Only a missing file counts as "no trust yet". If other read errors did too, a bind could
    // replace a record that is merely unreadable.
    if (platform::is_not_found(content.error())) return std::optional<HostTrustState>();
    return std::move(content).error().context("cannot read " + path_text);
  }
  auto state = host_trust_from_json(*content);
  if (!state.ok()) return std::move(state).error().context(path_text + " is invalid");
  if (state->schema != 1 || !valid_address(state->host) || !validate_host_fingerprint(state->fingerprint) ||
      !valid_serial_hash(state->device_serial_hash))
    return Error(path_text + " has invalid host-trust metadata");
  // An error rather than an empty answer, so that connecting to another address can't silently
  // replace the binding.
  if (state->host != address) {
    return Error(
        "SSH trust is already bound to a different tablet address; forget it explicitly before connecting "
        "elsewhere");
  }
  return std::optional<HostTrustState>(std::move(state).value());
}

// Writes the whole record under the temporary name first, so a failed write leaves `trust_path`
// untouched. On failure the temporary may remain; the caller removes it.
Status replace_host_trust(const std::filesystem::path& temporary_path, std::string_view bytes,
                          const std::filesystem::path& trust_path) {
  VD_CHECK(platform::write_new_file_durably(temporary_path, bytes));
  auto moved = platform::move_replacing(temporary_path, trust_path);
  if (!moved.ok()) return std::move(moved).error().context("cannot replace host-trust state");
  return {};
}

Status bind_host_trust(const std::filesystem::path& trust_path, std::string_view address,
                       std::string_view fingerprint, std::string_view serial_hash) {
  if (!valid_address(address) || !validate_host_fingerprint(fingerprint) || !valid_serial_hash(serial_hash))
    return Error("refusing invalid SSH host-trust metadata");
  const std::filesystem::path folder = trust_path.parent_path();
  if (folder.empty()) return Error("host-trust path has no parent");
  // Taken before the record is read and kept in scope until the function returns, so that two
  // binds can't both find no record and both write one.
  VD_TRY(platform::FileHandle lock, platform::lock_security_state(folder / kHostTrustLockName));

  VD_TRY(std::optional<HostTrustState> existing, load_host_trust(trust_path, address));
  // A matching record succeeds without a write. The key is compared first; the serial hash then
  // catches a different tablet that presents the same key.
  if (existing) {
    if (existing->fingerprint != fingerprint) return Error("the tablet SSH host key changed");
    if (existing->device_serial_hash != ascii_lower(serial_hash))
      return Error("the trusted SSH identity now reports a different physical tablet");
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::from_errno(ec.value()).context("cannot create " + platform::path_text(folder));
  // Schema 1 is the only one `load_host_trust` accepts, so the two must change together.
  HostTrustState state{1, std::string(address), std::string(fingerprint), ascii_lower(serial_hash)};
  const std::string bytes = host_trust_to_json(state);
  if (platform::unix_time_ms() == 0) {
    return Error("system time before the Unix epoch").context("computer clock is earlier than the Unix epoch");
  }
  const std::filesystem::path temporary = platform::temporary_path_beside(trust_path);
  auto replaced = replace_host_trust(temporary, bytes, trust_path);
  if (!replaced.ok()) {
    std::error_code remove_ec;
    // The outcome of the removal is ignored on purpose: the caller should see why the replacement
    // failed.
    std::filesystem::remove(temporary, remove_ec);
    return replaced;
  }
  return {};
}

}  // namespace vd::runtime

#pragma once

// The one trusted tablet: its SSH host key, bound on first use to its address and physical identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vd::runtime {

struct HostTrustState {
  std::uint32_t schema = 1;
  std::string host;
  std::string fingerprint;
  std::string device_serial_hash;
};

inline constexpr std::string_view kHostTrustFileName = "tablet-host-trust.json";
inline constexpr std::string_view kHostTrustLockName = "tablet-host-trust.lock";

// The written form of an SSH host-key fingerprint ("SHA256:" and 32 to 64 Base64-like characters).
bool validate_host_fingerprint(std::string_view text);

// Pretty JSON (two spaces) in field order, followed by one line feed.
std::string host_trust_to_json(const HostTrustState& state);
Result<HostTrustState> host_trust_from_json(std::string_view text);

// No record, the record for `address`, or an error; takes no lock.
Result<std::optional<HostTrustState>> load_host_trust(const std::filesystem::path& trust_path,
                                                      std::string_view address);
Status replace_host_trust(const std::filesystem::path& temporary_path, std::string_view bytes,
                          const std::filesystem::path& trust_path);
// Under the trust lock: checks an existing record or records a new one.
Status bind_host_trust(const std::filesystem::path& trust_path, std::string_view address,
                       std::string_view fingerprint, std::string_view serial_hash);

}  // namespace vd::runtime

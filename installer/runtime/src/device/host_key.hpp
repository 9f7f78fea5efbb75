#pragma once

#include <string>
#include <string_view>

namespace vd::runtime {

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's wire encoding, as
// OpenSSH writes a host key's fingerprint.
std::string host_key_fingerprint(std::string_view key_blob);
// The same from the 32-byte digest itself.
std::string fingerprint_from_sha256(std::string_view digest);

// `validate_host_fingerprint`, the rule for the written form, lives with the host trust file.

}  // namespace vd::runtime

#pragma once

#include <string>
#include <string_view>

namespace vd::runtime {

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's wire encoding, as
// OpenSSH writes a host key's fingerprint.
std::string host_key_fingerprint(std::string_view key_blob);
// The same from the 32-byte digest itself.
std::string fingerprint_from_sha256(std::string_view digest);

// The written form a stored or trusted fingerprint must have. Does not decode the Base64.
bool validate_host_fingerprint(std::string_view text);

}  // namespace vd::runtime

/*
 * Hashes the embedded helper bytes anew on each call, caching nothing.
 */
#include "device/awake_helper.hpp"

#include "host/digest.hpp"

namespace vd::runtime {

std::string activity_helper_sha256_hex() { return sha256_hex(ACTIVITY_HELPER_BYTES); }

}  // namespace vd::runtime

#include "host/secure_random.hpp"

#include <openssl/rand.h>

namespace vd::runtime {

Result<core::PlanIdBytes> secure_random_plan_id() {
  core::PlanIdBytes bytes{};
  // A failure is reported, never papered over with weaker bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("the secure random generator failed");
  }
  return bytes;
}

}  // namespace vd::runtime

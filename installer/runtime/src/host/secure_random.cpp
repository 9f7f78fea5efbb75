#include "host/secure_random.hpp"

#include <openssl/rand.h>

#include <utility>

namespace vd::runtime {

Result<core::PlanIdBytes> secure_random_plan_id() {
  core::PlanIdBytes bytes{};
  // A failure is reported, never papered over with weaker bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("the secure random generator failed");
  }
  return bytes;
}

Result<core::PreparedPlan> prepare_plan_with_fresh_id(core::OperationPlan plan,
                                                      const core::DeviceFacts& facts,
                                                      std::optional<std::string> release_id) {
  VD_TRY(auto id, secure_random_plan_id());
  return core::prepare_plan(std::move(plan), facts, std::move(release_id), id);
}

}  // namespace vd::runtime

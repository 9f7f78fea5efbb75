#include "host/secure_random.hpp"

#include <utility>

#include "platform/random.hpp"

namespace vd::runtime {

Result<core::PlanIdBytes> secure_random_plan_id() {
  core::PlanIdBytes bytes{};
  VD_CHECK(platform::secure_random_bytes(bytes.data(), bytes.size()));
  return bytes;
}

Result<core::PreparedPlan> prepare_plan_with_fresh_id(core::OperationPlan plan,
                                                      const core::DeviceFacts& facts,
                                                      std::optional<std::string> release_id) {
  VD_TRY(auto id, secure_random_plan_id());
  return core::prepare_plan(std::move(plan), facts, std::move(release_id), id);
}

}  // namespace vd::runtime

#include "host/secure_random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vd::runtime {
namespace {

TEST(SecureRandomPlanId, FreshIdsAreWellFormedAndNeverRepeat) {
  std::set<std::string> seen;
  std::array<int, 16> high_bits{};  // per byte, how often its top bit was set
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = secure_random_plan_id();
    ASSERT_TRUE(id.ok()) << id.error().message();
    for (std::size_t k = 0; k < id->size(); ++k) high_bits[k] += ((*id)[k] & 0x80) != 0;
    std::string text = core::plan_id_hex(*id);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(text).second) << "repeated id " << text;
  }
  // Every byte varies: a generator that left bytes fixed (or zero) would show here.
  for (int count : high_bits) {
    EXPECT_GT(count, kDraws / 4);
    EXPECT_LT(count, kDraws * 3 / 4);
  }
}

}  // namespace
}  // namespace vd::runtime

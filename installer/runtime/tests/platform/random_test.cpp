#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vd::platform {
namespace {

// A large request is filled to its end, not just its first piece: no 64-byte window of the
// result stays as the zeros it started as.
TEST(SecureRandom, FillsEveryByteOfALargeRequestAndNeverRepeats) {
  std::vector<unsigned char> first(3 * 1024 * 1024 + 7, 0);
  std::vector<unsigned char> second(first.size(), 0);
  ASSERT_TRUE(secure_random_bytes(first.data(), first.size()).ok());
  ASSERT_TRUE(secure_random_bytes(second.data(), second.size()).ok());
  for (std::size_t at = 0; at + 64 <= first.size(); at += 64) {
    ASSERT_TRUE(std::any_of(first.begin() + at, first.begin() + at + 64,
                            [](unsigned char c) { return c != 0; }))
        << "zeros at " << at;
  }
  EXPECT_TRUE(std::any_of(first.end() - 7, first.end(), [](unsigned char c) { return c != 0; }));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vd::platform

#include <gtest/gtest.h>

#include "host/digest.hpp"

namespace vd::runtime {
namespace {

TEST(Sha256Hex, KnownDigestsInLowerCase) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest);
}

TEST(Sha256Hex, IncrementalEqualsOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Sha256 hasher;
  for (std::size_t i = 0; i < data.size(); i += 4093) hasher.update(std::string_view(data).substr(i, 4093));
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(data));
}

}  // namespace
}  // namespace vd::runtime

#include "device/credentials.hpp"

#include <openssl/crypto.h>

namespace vd::runtime {

void TabletCredentials::wipe() noexcept {
  // Short strings live inside the object, long ones on the heap: capacity covers both.
  if (password_.capacity() > 0) OPENSSL_cleanse(password_.data(), password_.capacity());
  password_.clear();
}

TabletCredentials& TabletCredentials::operator=(const TabletCredentials& other) {
  if (this != &other) {
    wipe();
    password_ = other.password_;
  }
  return *this;
}

TabletCredentials::TabletCredentials(TabletCredentials&& other) noexcept
    : password_(other.password_) {
  other.wipe();
}

TabletCredentials& TabletCredentials::operator=(TabletCredentials&& other) noexcept {
  if (this != &other) {
    wipe();
    password_ = other.password_;
    other.wipe();
  }
  return *this;
}

TabletCredentials::~TabletCredentials() { wipe(); }

}  // namespace vd::runtime

/*
 * Feeds bytes to an OpenSSL digest context and turns the result into hex text; a failure at any
 * step is kept in one flag and comes out as an error only when the digest is finished.
 */
#pragma once

// A streamed OpenSSL digest in lower-case hex, for the bench's own readings of files and disks.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vd::tablet_bench {

class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void update(const void* data, std::size_t size) {
    // After one failure ok_ stays false, so later calls skip OpenSSL and finish_hex() gives the
    // error.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  void update(const std::string& text) { update(text.data(), text.size()); }
  Result<std::string> finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &size) != 1) return Error("cannot digest");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      // High half first: byte 0x3a gives "3a".
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

}  // namespace vd::tablet_bench

/*
 * Unpacks the page's embedded files on request and builds the content policy sent with them. Each
 * load decompresses afresh and returns its own copy.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace vd::shell {

std::optional<ServedAsset> AssetTable::load(std::string_view path) const {
  for (const auto& asset : assets) {
    if (asset.path != path) continue;
    std::string plain(asset.plain_size, '\0');
    // Holds the buffer's capacity going in and the number of bytes written coming out, so a stream
    // shorter than the table says is caught too.
    size_t size = plain.size();
    auto result = BrotliDecoderDecompress(asset.stored.size(),
                                          reinterpret_cast<const uint8_t*>(asset.stored.data()),
                                          &size, reinterpret_cast<uint8_t*>(plain.data()));
    // The data was written by our own build step; a mismatch means a broken build, not input.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return ServedAsset{std::string(asset.content_type), std::move(plain)};
  }
  return std::nullopt;
}

std::string AssetTable::content_security_policy() const {
  return policy_with_script_digests(kContentSecurityPolicy, script_digests);
}

std::string policy_with_script_digests(std::string_view policy,
                                       std::span<const std::string_view> digests) {
  constexpr std::string_view kDirective = "script-src 'self'";
  std::string out(policy);
  auto at = out.find(kDirective);
  // A policy without this directive is returned unchanged.
  if (at == std::string::npos) return out;
  std::string extra;
  for (auto digest : digests) {
    extra += ' ';
    extra += digest;
  }
  // With digests A and B, "script-src 'self'; style-src" becomes "script-src 'self' A B;
  // style-src".
  out.insert(at + kDirective.size(), extra);
  return out;
}

}  // namespace vd::shell

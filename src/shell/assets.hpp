#pragma once

// The page's files as constant data of the program, and the content policy that goes with them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vd::shell {

struct EmbeddedAsset {
  std::string_view path;          // file name at the root of the page's origin
  std::string_view content_type;  // sent with the asset
  std::string_view stored;        // Brotli stream
  std::size_t plain_size;
};

struct ServedAsset {
  std::string content_type;
  std::string bytes;
};

// Generated at build time from the page's files (see tools/embed-page).
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_digests;  // 'sha256-...' in the page's load order

  // The decompressed asset, or nothing for a path that is not one of the table's.
  std::optional<ServedAsset> load(std::string_view path) const;
  // The policy sent with every asset: script-src lists 'self' and then the script digests.
  std::string content_security_policy() const;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
    "form-action 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; font-src 'self'";

// Adds the digests after 'self' in the script-src directive of `policy`.
std::string policy_with_script_digests(std::string_view policy,
                                       std::span<const std::string_view> digests);

}  // namespace vd::shell

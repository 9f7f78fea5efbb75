#pragma once

// Matching the release catalog against a tablet's facts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "catalog/release_index.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

// The tablet facts a match reads. `device_family` is the family the facts name, if any.
struct ReleaseMatchFacts {
  std::optional<std::string> device_family;
  std::string os_version;
  std::string kernel_release;
  std::string quill_library_sha256;
  std::string reusable_android_data_channel;
  std::uint64_t reusable_android_data_bytes = 0;
};

// The part of a tablet's facts that matching reads, its family derived from model and compatible.
ReleaseMatchFacts release_match_facts(const DeviceFacts& facts);

struct ReleaseMatch {
  enum class Kind { Ready, UpdateStockFirst, UnsupportedStock, IncompatibleAbi, NoRelease };
  Kind kind = Kind::NoRelease;
  std::string release_id;
  std::string device_os;
  std::string needed_os;
  std::vector<std::string> available_os;
  bool operator==(const ReleaseMatch&) const = default;
};

json::Ordered release_match_to_json(const ReleaseMatch& match);

std::vector<const Release*> releases_for_device_family(const std::vector<Release>& releases,
                                                       const ReleaseMatchFacts& facts);
const Release* find_exact_release(const std::vector<Release>& releases,
                                  const ReleaseMatchFacts& facts);
ReleaseMatch match_release(const std::vector<Release>& releases, const ReleaseMatchFacts& facts);
std::optional<std::array<std::uint32_t, 4>> parse_dotted_version(std::string_view text);
std::uint64_t required_home_bytes(const Release& release, const ReleaseMatchFacts& facts);

}  // namespace vd::core

/*
 * Chooses the release that fits a tablet, or the reason why none does, and works out the home
 * space a release needs. A tablet's full facts are first cut down to ReleaseMatchFacts;
 * match_release then runs its tests from the narrowest to the widest and the first that holds
 * decides the result. Release pointers handed out here point into the caller's vector, which must
 * stay alive and unchanged while they are used.
 */
#include "catalog/matching.hpp"

#include <algorithm>
#include <set>

#include "catalog/catalog_text.hpp"
#include "catalog/release_rules.hpp"
#include "facts/device_identity.hpp"

namespace vd::core {

namespace {

using detail::kGiB;
using detail::parse_decimal;

}  // namespace

// ---- Matching

json::Ordered release_match_to_json(const ReleaseMatch& m) {
  json::Ordered out = json::Ordered::object();
  // Each kind writes just the fields that match_release fills for it, so a reader must look at
  // "kind" before expecting any other member.
  switch (m.kind) {
    case ReleaseMatch::Kind::Ready:
      out["kind"] = "ready";
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::UpdateStockFirst:
      out["kind"] = "update_stock_first";
      out["device_os"] = m.device_os;
      out["needed_os"] = m.needed_os;
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::UnsupportedStock:
      out["kind"] = "unsupported_stock";
      out["device_os"] = m.device_os;
      out["available_os"] = m.available_os;
      break;
    case ReleaseMatch::Kind::IncompatibleAbi:
      out["kind"] = "incompatible_abi";
      out["device_os"] = m.device_os;
      out["release_id"] = m.release_id;
      break;
    case ReleaseMatch::Kind::NoRelease:
      out["kind"] = "no_release";
      out["device_os"] = m.device_os;
      break;
  }
  return out;
}

std::vector<const Release*> releases_for_device_family(const std::vector<Release>& releases,
                                                       const ReleaseMatchFacts& facts) {
  std::vector<const Release*> out;
  // Without a family the list is empty, which makes match_release end in NoRelease.
  if (!facts.device_family) return out;
  for (const Release& r : releases) {
    if (r.device == *facts.device_family) out.push_back(&r);
  }
  return out;
}

// Three exact text comparisons, with no version ordering. If several releases fit, the first in
// catalog order wins.
const Release* find_exact_release(const std::vector<Release>& releases,
                                  const ReleaseMatchFacts& facts) {
  for (const Release* r : releases_for_device_family(releases, facts)) {
    if (r->requires_base_os == facts.os_version &&
        r->requires_kernel_release == facts.kernel_release &&
        r->requires_quill_sha256 == facts.quill_library_sha256) {
      return r;
    }
  }
  return nullptr;
}

std::optional<std::array<std::uint32_t, 4>> parse_dotted_version(std::string_view text) {
  std::array<std::uint32_t, 4> out{};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', start);
    // Parts 0 to 2 must be followed by a dot and part 3 must not be, so exactly four parts pass:
    // "3.5.2" fails at i = 2 and "3.5.2.1.9" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // parse_decimal accepts a leading plus, which a version part may not have.
    if (part.empty() || part.front() == '+') return std::nullopt;
    auto value = parse_decimal(part, 0xffffffffull);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint32_t>(*value);
    // After the last part dot is npos and start wraps to 0, but the loop ends before it is read.
    start = dot + 1;
  }
  return out;
}

ReleaseMatchFacts release_match_facts(const DeviceFacts& facts) {
  ReleaseMatchFacts out;
  if (auto family = device_family(facts)) out.device_family = std::string(*family);
  out.os_version = facts.os_version;
  out.kernel_release = facts.kernel_release;
  out.quill_library_sha256 = facts.quill_library_sha256;
  out.reusable_android_data_channel = facts.reusable_android_data_channel;
  out.reusable_android_data_bytes = facts.reusable_android_data_bytes;
  return out;
}

ReleaseMatch match_release(const std::vector<Release>& releases, const ReleaseMatchFacts& facts) {
  ReleaseMatch m;
  m.device_os = facts.os_version;
  if (const Release* exact = find_exact_release(releases, facts)) {
    return ReleaseMatch{ReleaseMatch::Kind::Ready, exact->id, {}, {}, {}};
  }
  const auto family = releases_for_device_family(releases, facts);
  for (const Release* r : family) {
    // The exact match has already returned, so an equal OS here means that the kernel release or
    // the quill hash differs.
    if (r->requires_base_os == facts.os_version) {
      m.kind = ReleaseMatch::Kind::IncompatibleAbi;
      m.release_id = r->id;
      return m;
    }
  }
  // A device version that does not parse skips the update advice and falls through to the tests
  // below.
  if (auto device = parse_dotted_version(facts.os_version)) {
    const Release* best = nullptr;
    std::array<std::uint32_t, 4> best_version{};
    for (const Release* r : family) {
      auto version = parse_dotted_version(r->requires_base_os);
      if (!version || !(*version > *device)) continue;
      if (!best || *version >= best_version) {  // ties: the later release
        best = r;
        best_version = *version;
      }
    }
    if (best) {
      m.kind = ReleaseMatch::Kind::UpdateStockFirst;
      m.needed_os = best->requires_base_os;
      m.release_id = best->id;
      return m;
    }
  }
  if (!family.empty()) {
    std::set<std::string> versions;
    for (const Release* r : family) versions.insert(r->requires_base_os);
    m.kind = ReleaseMatch::Kind::UnsupportedStock;
    m.available_os.assign(versions.begin(), versions.end());
    return m;
  }
  m.kind = ReleaseMatch::Kind::NoRelease;
  return m;
}

// Sums saturate at the largest 64-bit value instead of wrapping to a small one. A 2 GiB rootfs, 1
// GiB overlay and 4 GiB of data need 10 GiB with the fixed 3 GiB on top, or 6 GiB if the data is
// reusable.
std::uint64_t required_home_bytes(const Release& release, const ReleaseMatchFacts& facts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t total =
      add(add(add(release.runtime_rootfs.size_bytes, release.runtime_overlay.size_bytes),
              release.data_bytes),
          3 * kGiB);
  // Both the channel and the exact size must agree before existing data is credited.
  if (facts.reusable_android_data_channel == release.runtime_channel &&
      facts.reusable_android_data_bytes == release.data_bytes) {
    total = total > release.data_bytes ? total - release.data_bytes : 0;
  }
  return total;
}

}  // namespace vd::core

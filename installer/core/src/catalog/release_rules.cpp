/*
 * Turns release catalog text into a checked ReleaseIndex and then narrows it to the releases that
 * fit a distribution mode. parse_release_index reads the JSON and passes the releases in order to
 * check_release, where one failure refuses the whole index. The checks there depend on their
 * order: later ones read environment keys and an optional artifact that earlier ones have shown to
 * be present. apply_distribution_mode leaves its input as it is and builds a new index, sorting
 * releases by the directory their artifact URLs share. The calls share no state except the list of
 * seen ids, which the caller owns.
 */
#include "catalog/release_rules.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "base/url.hpp"
#include "catalog/catalog_text.hpp"
#include "facts/device_identity.hpp"

namespace vd::core {

namespace {

using detail::all_of_text;
using detail::is_ascii_alnum;
using detail::is_safe_identifier;
using detail::kGiB;
using detail::parse_decimal;
using detail::starts_with;

}  // namespace

// ---- Value forms

bool is_lowercase_sha256_hex(std::string_view text) {
  // A digest of 64 zeros has the right form but is refused here, so a pin or artifact hash must be
  // more than well formed.
  return is_lower_hex_sha256(text) && !all_of_text(text, [](char c) { return c == '0'; });
}

// The two dot names are refused by name because as a file name they would mean a directory,
// whatever is_safe_identifier makes of dots.
bool is_safe_basename(std::string_view text) {
  return text != "." && text != ".." && is_safe_identifier(text);
}

namespace {

// Gives the network bits of an address: prefix 24 shifts the ones left by 8 and yields 0xffffff00.
// Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined in C++.
std::uint32_t prefix_mask(std::uint32_t prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

// True when the UTF-8 text holds a code point that is not Unicode white space.
bool has_non_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The lead byte tells the sequence length, and the size tests keep the reads inside the text.
    // A sequence cut off at the end falls through as a single byte of 0xc0 or more, which is not
    // in the space list and so counts as content. For example, the bytes e3 80 80 decode to
    // 0x3000, the ideographic space.
    if (c >= 0xf0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3fu) << 12) | ((text[i + 2] & 0x3fu) << 6) |
           (text[i + 3] & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < text.size()) {
      cp = ((c & 0x0fu) << 12) | ((text[i + 1] & 0x3fu) << 6) | (text[i + 2] & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < text.size()) {
      cp = ((c & 0x1fu) << 6) | (text[i + 1] & 0x3fu);
      len = 2;
    }
    const bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
                       cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return true;
    i += len;
  }
  return false;
}

bool is_runtime_channel(std::string_view t) {
  return !t.empty() &&
         all_of_text(t, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Accepts a unit name or a relative path. The search for ".." looks at the raw text and not at
// path segments, so "a..b" is refused along with "../b".
bool is_unit_or_path(std::string_view t) {
  return !t.empty() && t.front() != '/' && t.find("..") == std::string_view::npos &&
         all_of_text(t, [](char c) {
           return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '@' ||
                  c == '_';
         });
}

// Wants exactly one dot, with a name before it and one of four unit types after it: "foo.service"
// passes, "foo.bar.service" and ".service" do not. The single-dot rule also keeps dots out of the
// name part.
bool is_slot_mask(std::string_view t) {
  if (t.size() > 96) return false;
  auto dot = t.find('.');
  if (dot == std::string_view::npos || t.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view name = t.substr(0, dot), type = t.substr(dot + 1);
  return !name.empty() && all_of_text(name, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '@' || c == '_';
  }) && (type == "service" || type == "socket" || type == "timer" || type == "path");
}

// Needs one of the two prefixes, and then upper-case letters, digits and underscores throughout,
// so a device environment cannot set a general variable such as PATH.
bool is_env_key(std::string_view t) {
  return (starts_with(t, "VD_") || starts_with(t, "VERDANE_")) && all_of_text(t, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The accepted set has no quotes, backslash, dollar sign or line break, so a value stays on one
// line. Keep these out when extending the set.
bool is_env_value(std::string_view t) {
  return all_of_text(t, [](char c) {
    return is_ascii_alnum(c) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
  });
}

bool is_kernel_release(std::string_view t) {
  return !t.empty() && all_of_text(t, [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

// check_release tests that these keys are present before it or network_consistent reads them with
// at(), which throws on an absent key. A key that a rule reads that way must therefore stay in
// this list.
const char* const kBootCriticalKeys[] = {"VD_DEVICE_FAMILY",
                                         "VERDANE_VERSION",
                                         "VERDANE_SDK",
                                         "VERDANE_DEVICE_NAME",
                                         "VERDANE_KERNEL_RELEASE",
                                         "VERDANE_RUNTIME_CHANNEL",
                                         "VERDANE_DATA_BYTES",
                                         "VERDANE_NETWORK",
                                         "VERDANE_HOST_ADDRESS",
                                         "VERDANE_GUEST_ADDRESS",
                                         "VERDANE_GATEWAY",
                                         "VERDANE_GPU_MODE",
                                         "VERDANE_CPU_RENDER_LANES",
                                         "VERDANE_WIDTH",
                                         "VERDANE_HEIGHT",
                                         "VERDANE_DPI"};

// Requires the host and guest to differ, to carry the network's own prefix, and to lie inside the
// network together with the gateway. Call it only once the four keys are known to exist.
bool network_consistent(const std::map<std::string, std::string>& env) {
  auto network = parse_ipv4_cidr(env.at("VERDANE_NETWORK"));
  auto host = parse_ipv4_cidr(env.at("VERDANE_HOST_ADDRESS"));
  auto guest = parse_ipv4_cidr(env.at("VERDANE_GUEST_ADDRESS"));
  auto gateway = parse_ipv4_address(env.at("VERDANE_GATEWAY"));
  if (!network || !host || !guest || !gateway) return false;
  const std::uint32_t mask = prefix_mask(network->prefix);
  // Masked addresses are compared with the network address as written, so a network with host bits
  // set can never match and is refused too. With prefix 24, a network ending in .0 can match but
  // one ending in .5 cannot.
  return host->address != guest->address && host->prefix == network->prefix &&
         guest->prefix == network->prefix && (host->address & mask) == network->address &&
         (guest->address & mask) == network->address && (*gateway & mask) == network->address;
}

}  // namespace

// Reads strict dotted decimal with four parts and puts the first part in the highest byte: parts
// 1, 2, 3 and 4 give 0x01020304. The longest valid form has 15 characters, which bounds the work
// on long input.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A trailing or doubled dot shows up here as an empty part. Leading zeros are refused because
    // some parsers read "010" as octal 8 and others as decimal 10.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!all_of_text(part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // std::stoul cannot throw here, since the part is already known to be one to three digits.
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(part)));
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

// Host bits are kept in the address, because the same form serves for a network and for a host
// within it. A prefix of 0 is refused, so a network covering all addresses cannot be stated.
std::optional<Ipv4Network> parse_ipv4_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4_address(text.substr(0, slash));
  auto prefix = parse_decimal(text.substr(slash + 1), 0xffffffffull);
  if (!address || !prefix || *prefix < 1 || *prefix > 32) return std::nullopt;
  return Ipv4Network{*address, static_cast<std::uint32_t>(*prefix)};
}

// ---- Release rules

ManifestStatus check_release(const Release& r, std::vector<std::string>& seen_ids) {
  auto fail = [](std::string m) { return ManifestError::malformed(std::move(m)); };
  const std::string& id = r.id;
  if (r.device != "ferrari" && r.device != "chiappa") {
    return fail(id + " names an unsupported device family");
  }
  if (!is_safe_identifier(id) ||
      std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) {
    return fail("release id '" + id + "' is unsafe or duplicated");
  }
  seen_ids.push_back(id);
  // The two version pins are free text that only has to hold something other than white space,
  // while the library pin must be a full digest.
  if (!has_non_space(r.requires_base_os) || !has_non_space(r.requires_kernel_release) ||
      !is_lowercase_sha256_hex(r.requires_quill_sha256)) {
    return fail(id + " does not pin the complete stock OS/kernel/Quill ABI");
  }
  if (!is_runtime_channel(r.runtime_channel)) return fail(id + " has an unsafe runtime channel");
  if (r.enabled_units.empty() || r.required_paths.empty()) {
    return fail(id + " does not state the units and paths its payload installs");
  }
  for (const auto* list : {&r.enabled_units, &r.required_paths}) {
    for (const std::string& entry : *list) {
      if (!is_unit_or_path(entry)) return fail(id + " names an unsafe unit or path: " + entry);
    }
  }
  {
    std::set<std::string> masks;
    for (const std::string& mask : r.android_slot_masks) {
      // A mask may not name one of the release's own units, either by its prefix or by appearing
      // in enabled_units. The insert comes last and reports a repeated mask through its second
      // member.
      const bool bad = !is_slot_mask(mask) || starts_with(mask, "verdane") ||
                       starts_with(mask, "vd-inkd") ||
                       std::find(r.enabled_units.begin(), r.enabled_units.end(), mask) !=
                           r.enabled_units.end() ||
                       !masks.insert(mask).second;
      // The count is tested inside the loop so that the message can name a mask; with 17 masks the
      // first one is already refused.
      if (bad || r.android_slot_masks.size() > 16) {
        return fail(id + " names an unsafe or duplicate Android-slot mask: " + mask);
      }
    }
  }
  for (const auto& [key, value] : r.device_env) {
    if (!is_env_key(key) || !is_env_value(value)) {
      return fail(id + ".device_env has an unsafe key or value");
    }
  }
  // From here on the code reads these keys with at(), so this loop has to stay ahead of every such
  // read.
  for (const char* key : kBootCriticalKeys) {
    if (!r.device_env.count(key)) {
      return fail(id + " is missing boot-critical device environment key " + key);
    }
  }
  const auto& env = r.device_env;
  // The channel, device family and data size are stated both as release fields and in the device
  // environment. Each pair must agree, so that readers of either one see the same value.
  if (env.at("VERDANE_RUNTIME_CHANNEL") != r.runtime_channel) {
    return fail(id + " states two different runtime channels");
  }
  if (env.at("VD_DEVICE_FAMILY") != r.device)
    return fail(id + " states two different device families");
  for (const char* key :
       {"VERDANE_CPU_RENDER_LANES", "VERDANE_WIDTH", "VERDANE_HEIGHT", "VERDANE_DPI"}) {
    auto value = parse_decimal(env.at(key), 0xffffffffull);
    if (!value || *value == 0) return fail(id + " has invalid " + key);
  }
  // The dereference relies on the loop above, which has shown that this value parses and is not
  // zero. Together they allow 1 to 4 lanes.
  if (*parse_decimal(env.at("VERDANE_CPU_RENDER_LANES"), 0xffffffffull) > 4) {
    return fail(id + " has an unsupported CPU render-lane count");
  }
  {
    // Parsed with the full 64-bit limit, unlike the other numbers, because a userdata size can
    // exceed 32 bits. The range check on r.data_bytes further down then covers both statements of
    // the size.
    auto data =
        parse_decimal(env.at("VERDANE_DATA_BYTES"), std::numeric_limits<std::uint64_t>::max());
    if (!data || *data != r.data_bytes)
      return fail(id + " states two different Android userdata sizes");
  }
  {
    const std::string& gpu = env.at("VERDANE_GPU_MODE");
    if (gpu != "auto" && gpu != "hardware" && gpu != "software") {
      return fail(id + " names a GPU mode the host runtime refuses");
    }
  }
  {
    const std::string& version = env.at("VERDANE_VERSION");
    auto sdk = parse_decimal(env.at("VERDANE_SDK"), 0xffffffffull);
    if (version.empty() || !all_of_text(version, [](char c) { return c >= '0' && c <= '9'; }) ||
        !sdk || *sdk == 0 || !is_kernel_release(env.at("VERDANE_KERNEL_RELEASE"))) {
      return fail(id + " has invalid Android version, SDK, or kernel release metadata");
    }
  }
  if (!network_consistent(env))
    return fail(id + " has inconsistent Android host/guest network metadata");
  if (r.data_bytes < kGiB || r.data_bytes > 64 * kGiB) {
    return fail(id + " declares an implausible Android userdata size");
  }
  // Must come before the artifact table, which dereferences this optional to take its address.
  if (!r.corresponding_source) return fail(id + " does not offer corresponding source");

  const std::pair<const char*, const Artifact*> artifacts[] = {
      {"host_payload", &r.host_payload},
      {"boot_writers", &r.boot_writers},
      {"runtime_rootfs", &r.runtime_rootfs},
      {"runtime_overlay", &r.runtime_overlay},
      {"slotctl", &r.slotctl},
      {"corresponding_source", &*r.corresponding_source}};
  // Lives for one call, so basenames must differ among the artifacts of one release, while two
  // releases may use the same one.
  std::set<std::string> basenames;
  for (const auto& [field, a] : artifacts) {
    const std::string where = id + "." + field;
    if (!is_lowercase_sha256_hex(a->sha256)) return fail(where + " has no lowercase hex sha256");
    if (a->size_bytes < 1 || a->size_bytes > 32 * kGiB)
      return fail(where + " has no valid bounded size");
    if (a->local_path)
      return fail(where + " names a file on this computer; a published index may not");
    auto url = parse_url(a->url);
    if (!url.ok()) return fail(where + " has an invalid URL: " + url.error().joined());
    // Takes the text after the last slash. If there is no slash, rfind gives npos, and adding 1
    // wraps to 0, so the whole path is taken.
    const std::string basename = url->path.substr(url->path.rfind('/') + 1);
    if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment || !is_safe_basename(basename)) {
      return fail(where + " is not a plain https artifact URL with a safe basename");
    }
    // artifact_cache_name also takes the last path segment as the cache name, so two artifacts
    // with equal basenames would claim the same cache file even when their directories differ.
    if (!basenames.insert(basename).second) {
      return fail(id + " uses the same cache basename for more than one artifact");
    }
  }
  return std::nullopt;
}

ManifestResult<ReleaseIndex> parse_release_index(std::string_view text) {
  ReleaseIndex index;
  {
    auto node = json::parse(text, 128);
    if (!node.ok()) return ManifestError::malformed(node.error().joined());
    auto read = read_release_index(*node, index);
    if (!read.ok()) return ManifestError::malformed(read.error().joined());
  }
  // The schema is compared only after the whole index has been read, and it has its own error
  // kind, so a caller can tell an unexpected schema from malformed text.
  if (index.schema != kReleaseIndexSchema) return ManifestError::wrong_schema(index.schema);
  if (index.releases.empty()) return ManifestError::malformed("the release list is empty");
  // One list serves the whole loop, which is how a repeated id is caught across releases.
  std::vector<std::string> ids;
  for (const Release& release : index.releases) {
    if (auto failure = check_release(release, ids)) return *failure;
  }
  return index;
}

// ---- Distribution

std::string_view distribution_mode_name(DistributionMode mode) {
  return mode == DistributionMode::Production ? "production" : "test";
}

// Splits an artifact URL into the directory that holds it and that directory's name. A path of
// /rel/v1/file gives a key of the origin plus /rel/v1 and the name v1. A file directly under the
// root has no directory name and is refused.
std::optional<ArtifactDirectory> artifact_directory(std::string_view text) {
  auto url = parse_url(text);
  if (!url.ok() || url->scheme != "https" || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return std::nullopt;
  }
  const auto last = url->path.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  const std::string directory = url->path.substr(0, last);
  const std::string name = directory.substr(directory.rfind('/') + 1);
  if (name.empty() || !is_safe_identifier(name)) return std::nullopt;
  return ArtifactDirectory{url->origin() + directory, name};
}

namespace {

// Leaves out corresponding_source, so its location neither affects the directory kind nor changes
// in test mode. The pointers refer into r and are valid only while r stays in place.
std::vector<Artifact*> installation_artifacts(Release& r) {
  return {&r.host_payload, &r.boot_writers, &r.runtime_rootfs, &r.runtime_overlay, &r.slotctl};
}

}  // namespace

// Sorts a release by the one directory that must hold all its installation artifacts. One unusable
// URL, or two different directories, makes the whole release Unusable.
ArtifactDirectoryKind artifact_directory_kind(const Release& release) {
  Release& r = const_cast<Release&>(release);  // read only: shares the list helper
  std::optional<ArtifactDirectory> first;
  for (const Artifact* a : installation_artifacts(r)) {
    auto dir = artifact_directory(a->url);
    if (!dir) return ArtifactDirectoryKind::Unusable;
    if (first && !(*first == *dir)) return ArtifactDirectoryKind::Unusable;
    first = std::move(dir);
  }
  const std::string& name = first->name;
  // The length test comes first because size() - 5 would wrap around for a shorter name. Thus
  // "v1-test" is Test, while "v1" and "v1test" are Ordinary.
  return name.size() >= 5 && name.compare(name.size() - 5, 5, "-test") == 0
             ? ArtifactDirectoryKind::Test
             : ArtifactDirectoryKind::Ordinary;
}

// Production keeps only Ordinary releases. Test keeps Test releases unchanged and redirects
// Ordinary ones to the sibling directory. Releases that do not fit are dropped without a message,
// and an error arises only when none is left.
ManifestResult<ReleaseIndex> apply_distribution_mode(const ReleaseIndex& index,
                                                     DistributionMode mode) {
  ReleaseIndex out{index.schema, {}};
  for (const Release& release : index.releases) {
    const ArtifactDirectoryKind kind = artifact_directory_kind(release);
    if (mode == DistributionMode::Production) {
      if (kind == ArtifactDirectoryKind::Ordinary) out.releases.push_back(release);
      continue;
    }
    if (kind == ArtifactDirectoryKind::Test) {
      out.releases.push_back(release);
    } else if (kind == ArtifactDirectoryKind::Ordinary) {
      // Works on a copy, so the caller's index keeps its URLs. Only the URLs change: the digests
      // and sizes still apply, so the files in the test directory must have the same bytes.
      Release rewritten = release;
      for (Artifact* a : installation_artifacts(rewritten)) {
        auto url = parse_url(a->url);  // parses: the kind above needed it
        const auto last = url->path.rfind('/');
        // Inserts the suffix before the last slash: in /rel/v1/file that slash is at index 7,
        // which gives /rel/v1-test/file.
        a->url = url->origin() + url->path.substr(0, last) + "-test" + url->path.substr(last);
      }
      // The lengthened directory name has to pass the identifier rule again, so the result is
      // classified once more before it is kept.
      if (artifact_directory_kind(rewritten) == ArtifactDirectoryKind::Test) {
        out.releases.push_back(std::move(rewritten));
      }
    }
  }
  if (out.releases.empty()) {
    return ManifestError::distribution_policy(mode == DistributionMode::Production
                                                  ? "no production release has all installation "
                                                    "artifacts in one ordinary release directory"
                                                  : "no release has a complete artifact directory "
                                                    "that can be mapped to a sibling ending in "
                                                    "'-test'");
  }
  return out;
}

}  // namespace vd::core

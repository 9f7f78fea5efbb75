/*
 * Turns the JSON build configuration compiled into the program into a checked settings record.
 * Readers first map the document's fields onto the record; parse_build_config then checks schema,
 * sequence, URLs and release keys in that order and stops at the first failure. One way of loading
 * hands a failure back as an error; the other ends the process, and its result is built once and
 * shared by reference.
 */
#include "catalog/build_config.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/record.hpp"

namespace vd::core {
namespace embedded {
std::string_view build_config_json();
}  // namespace embedded

namespace {

using json::Node;
using json::RecordReader;

Status read_usage(const Node& node, UsageConfig& out) {
  // The calls on the reader just record each field and where its value goes. Values are read when
  // finish runs, so the targets must stay alive until then.
  RecordReader r(node, "UsageConfig", RecordReader::DenyUnknown);
  r.required("endpoint", out.endpoint);
  return r.finish();
}

Status read_links(const Node& node, ProjectLinks& out) {
  RecordReader r(node, "ProjectLinks", RecordReader::DenyUnknown);
  r.required("github", out.github);
  r.required("website", out.website);
  return r.finish();
}

Status read_config(const Node& node, InstallerBuildConfig& out) {
  RecordReader r(node, "InstallerBuildConfig", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.custom("distribution_mode", false, [&out](const Node& n) {
    return json::read_enum(
        n, out.distribution_mode,
        {{"production", DistributionMode::Production}, {"test", DistributionMode::Test}});
  });
  r.required("minimum_catalog_sequence", out.minimum_catalog_sequence);
  r.required("release_index_url", out.release_index_url);
  // custom, unlike optional, does not clear its target, so this reset is what makes an absent or
  // null field mean no usage settings.
  out.usage.reset();
  r.custom("usage", true, [&out](const Node& n) -> Status {
    if (n.kind == Node::Kind::Null) return {};
    // Filled apart and moved in when complete, so a failed read leaves `usage` empty rather than
    // half set.
    UsageConfig usage;
    VD_CHECK(read_usage(n, usage));
    out.usage = std::move(usage);
    return {};
  });
  r.custom("project_links", false,
           [&out](const Node& n) { return read_links(n, out.project_links); });
  r.custom("trusted_release_keys", false, [&out](const Node& n) {
    return read_trusted_release_keys(n, out.trusted_release_keys);
  });
  return r.finish();
}

}  // namespace

Result<Url> check_config_url(std::string_view field, std::string_view text,
                             bool trailing_slash_check) {
  const std::string name(field);
  auto url = parse_url(text);
  if (!url.ok()) return Error(name + " is malformed: " + url.error().joined());
  // A bare "?" or "#" is refused too, since parse_url then stores an empty but present value.
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment) {
    return Error(name + " must be a credential-free HTTPS URL without query or fragment");
  }
  // Tests the parsed path, not the text: a bare host, whose path becomes "/", fails here, and so
  // does a path written as "/a/.".
  if (trailing_slash_check && !url->path.empty() && url->path.back() == '/') {
    return Error(name + " must not end in '/'");
  }
  return url;
}

Result<InstallerBuildConfig> parse_build_config(std::string_view document) {
  InstallerBuildConfig config;
  {
    auto node = json::parse(document);
    if (!node.ok())
      return Error("installer build configuration is invalid: " + node.error().joined());
    auto read = read_config(*node, config);
    if (!read.ok())
      return Error("installer build configuration is invalid: " + read.error().joined());
  }
  // Reached after the strict read, so a document holding an unknown field fails there, before its
  // schema number is looked at.
  if (config.schema != 1) {
    return Error("unsupported installer build configuration schema " +
                 std::to_string(config.schema));
  }
  if (config.minimum_catalog_sequence == 0) {
    return Error("minimum_catalog_sequence must be greater than zero");
  }
  VD_TRY(Url index_url, check_config_url("release_index_url", config.release_index_url, true));
  if (config.usage) {
    VD_TRY(Url endpoint, check_config_url("usage.endpoint", config.usage->endpoint, true));
    // Scheme, host and port must agree; the two paths may differ.
    if (!same_origin(endpoint, index_url)) {
      return Error("usage counts must use the same HTTPS server as the release catalog");
    }
  }
  // Links skip the trailing-slash rule, so a bare host passes.
  VD_CHECK(check_config_url("project_links.github", config.project_links.github, false));
  VD_CHECK(check_config_url("project_links.website", config.project_links.website, false));
  // A value present here means failure, the reverse of the Result checks above.
  if (auto invalid = validate_trusted_release_keys(config.trusted_release_keys)) {
    return Error("trusted_release_keys is invalid: " + manifest_error_message(*invalid));
  }
  return config;
}

std::string_view compiled_build_config_json() { return embedded::build_config_json(); }

Result<InstallerBuildConfig> load_compiled_build_config() {
  return parse_build_config(compiled_build_config_json());
}

// Returns a plain value and so has no way to report a failure; it prints the reason and aborts
// instead.
InstallerBuildConfig build_config_or_stop(std::string_view document) {
  auto loaded = parse_build_config(document);
  if (!loaded.ok()) {
    std::fprintf(stderr, "compiled installer build configuration failed validation: %s\n",
                 loaded.error().joined().c_str());
    std::abort();
  }
  return std::move(loaded).value();
}

// The first call may end the process; load_compiled_build_config is the way to get the error back.
// Later calls give the same object without parsing again.
const InstallerBuildConfig& compiled_build_config() {
  // A function-local static is initialised exactly once; concurrent first callers wait for it.
  static const InstallerBuildConfig config = build_config_or_stop(compiled_build_config_json());
  return config;
}

}  // namespace vd::core

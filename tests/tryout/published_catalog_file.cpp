/*
 * Stores a published catalog as one JSON file and loads it again. The writer builds the
 * configuration document, adds the certificate and connect-to lines, and renames the finished file
 * into place. The reader checks the outer shape first, then hands the configuration part to the
 * core parser. Failures to open, parse or rename come back as `Error` values, and both sides must
 * use the same key names.
 */
#include "published_catalog_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"

namespace vd::tryout {
namespace {

// The configuration in the form of config/build-config.json.
json::Ordered config_document(const core::InstallerBuildConfig& config) {
  // These keys have to be the ones `parse_build_config` accepts, because the reader passes this
  // object to it.
  json::Ordered document = {
      {"distribution_mode", std::string(core::distribution_mode_name(config.distribution_mode))},
      {"minimum_catalog_sequence", config.minimum_catalog_sequence},
      {"project_links",
       {{"github", config.project_links.github}, {"website", config.project_links.website}}},
      {"release_index_url", config.release_index_url},
      {"schema", config.schema},
      {"trusted_release_keys", core::trusted_release_keys_to_json(config.trusted_release_keys)}};
  // Without usage the key is left out altogether, not written as null.
  if (config.usage) document["usage"] = {{"endpoint", config.usage->endpoint}};
  return document;
}

}  // namespace

Status write_published_catalog(const std::filesystem::path& path,
                               const catalog_bench::PublishedCatalog& catalog) {
  const json::Ordered file = {{"build_config", config_document(catalog.config)},
                              {"root_certificates_pem", catalog.root_certificates_pem},
                              {"connect_to", catalog.connect_to}};
  // The partial file sits beside the target, as in `catalog.json.partial`, so the rename stays
  // within one directory and a reader never finds a half-written file under the final name.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return Error("cannot write " + partial.string());
    out << json::compact(file) << "\n";
    // Flushing here brings out a failed write while it can still be returned; the stream's
    // destructor could not report it.
    if (!out.flush()) return Error("cannot write " + partial.string());
  }
  ::chmod(partial.c_str(), 0600);
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return Error("cannot write " + path.string() + ": " + ec.message());
  return {};
}

Result<catalog_bench::PublishedCatalog> read_published_catalog(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read the published catalog " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  json::Ordered file;
  try {
    file = json::Ordered::parse(text.str());
  } catch (const std::exception& failure) {
    return Error(path.string() + " is not JSON: " + failure.what());
  }
  // The object check must come first, since looking up a key in an array would throw. A missing
  // certificate or `connect_to` reads as null and fails its type check.
  if (!file.is_object() || !file.contains("build_config") ||
      !file["root_certificates_pem"].is_string() || !file["connect_to"].is_array()) {
    return Error(path.string() + " is not a published catalog");
  }
  // The parser takes text, so the parsed part is serialized again. An empty object passes the
  // shape check above and is left to the parser to judge.
  auto config = core::parse_build_config(json::compact(file["build_config"]));
  if (!config) return Error(path.string() + ": " + config.error().message());
  catalog_bench::PublishedCatalog catalog;
  catalog.config = std::move(config).value();
  catalog.root_certificates_pem = file["root_certificates_pem"].get<std::string>();
  for (const auto& line : file["connect_to"]) {
    // Being an array says nothing about its elements, so one entry that is not a string rejects
    // the whole file.
    if (!line.is_string()) return Error(path.string() + " is not a published catalog");
    catalog.connect_to.push_back(line.get<std::string>());
  }
  return catalog;
}

}  // namespace vd::tryout

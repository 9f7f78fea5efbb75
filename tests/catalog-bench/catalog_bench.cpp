/*
 * Turns release kits on disk into a signed catalog served over local HTTPS, and points the
 * program's state at it. boot_profile_releases gives releases whose artifacts name kit files;
 * publish swaps those paths for addresses under one host name, routes each file, and wraps the
 * index in a signed envelope. start has to come first, since it makes the certificates and the
 * server that publish adds routes to. publish hands back a configuration, a root certificate and a
 * connection override, which apply_catalog copies or points into the program's state.
 */
#include "catalog_bench.hpp"

#include <sched.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/url.hpp"
#include "catalog/catalog_test_support.hpp"
#include "catalog/release_rules.hpp"
#include "commands.hpp"

namespace vd::catalog_bench {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened and an empty file both come back as an empty string, so the caller
// can test for failure with empty().
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pointers lead into `r` itself, so callers edit the release in place and must not move or
// destroy it while they hold them. The list has five entries, or six when the release has a
// corresponding source.
std::vector<core::Artifact*> served_artifacts(core::Release& r) {
  std::vector<core::Artifact*> out = {&r.host_payload, &r.boot_writers, &r.runtime_rootfs,
                                      &r.runtime_overlay, &r.slotctl};
  if (r.corresponding_source) out.push_back(&*r.corresponding_source);
  return out;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned;
// "/a/b.tar" gives "b.tar".
std::string basename_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// An address that does not parse gives an empty string, which publish reports as an error.
std::string served_path(const core::Artifact& artifact) {
  auto url = core::parse_url(artifact.url);
  return url.ok() ? url->path : std::string();
}

// The tag follows from the content: the first 32 characters of the digest, inside the double
// quotes that HTTP requires around an entity tag.
std::string CatalogBench::etag_of(const core::Artifact& artifact) {
  return "\"" + artifact.sha256.substr(0, 32) + "\"";
}

Result<std::vector<core::Release>> boot_profile_releases() {
  const fs::path kits = VD_BOOT_PROFILE_KITS_DIR;
  const std::string text = read_text(kits / "test-catalog.json");
  if (text.empty()) return Error("cannot read " + (kits / "test-catalog.json").string());
  auto index = core::parse_release_index(text);
  if (!index.ok()) return Error(core::manifest_error_message(index.error()));
  std::vector<core::Release> releases = index->releases;
  for (core::Release& release : releases) {
    for (core::Artifact* a : served_artifacts(release)) {
      // The folder in the address is dropped and the device's kit folder takes its place: for
      // device "ferrari", an address ending in "/host-payload.tar" maps to
      // ferrari/host-payload.tar under the kits folder.
      a->local_path = (kits / release.device / basename_of(served_path(*a))).string();
    }
  }
  return releases;
}

Result<core::Release> boot_profile_release(std::string_view device_family) {
  VD_TRY(auto releases, boot_profile_releases());
  for (auto& release : releases) {
    // The device name must match exactly, and the first match in index order is returned as a
    // copy.
    if (release.device == device_family) return release;
  }
  return Error("no boot-profile release for " + std::string(device_family));
}

Result<std::unique_ptr<CatalogBench>> CatalogBench::start(int client_netns_fd) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<CatalogBench> bench(new CatalogBench());
  bench->certificates_ = std::make_unique<testing::TestCertificates>(
      testing::TestCertificates::generate({kCatalogHost}));
  // The listening socket belongs to the namespace of the thread that makes it.
  Status made;
  // setns moves just the thread that calls it, so a short-lived thread enters the client namespace
  // and the caller stays in its own. The join also makes it safe to read `made` and server_
  // afterwards without a lock.
  std::thread([&] {
    if (client_netns_fd >= 0 && ::setns(client_netns_fd, CLONE_NEWNET) != 0) {
      made = Error("cannot enter the client network namespace");
      return;
    }
    bench->server_ = std::make_unique<testing::HttpsServer>(*bench->certificates_);
  }).join();
  // A failed setns leaves server_ null, so this check has to come before the bench is handed out.
  VD_CHECK(made);
  return bench;
}

Result<PublishedCatalog> CatalogBench::publish(const std::vector<core::Release>& releases,
                                               const CatalogOptions& options) {
  const std::string origin = std::string("https://") + kCatalogHost;
  std::vector<core::Release> published;
  // Each release is copied, so the caller's releases keep their local paths and first addresses.
  // An error part way leaves the routes and files_ entries made so far, while published_ still
  // holds its earlier value.
  for (core::Release release : releases) {
    for (core::Artifact* a : served_artifacts(release)) {
      if (!a->local_path) return Error(release.id + " has an artifact without a local file");
      const std::string path = served_path(*a);
      if (path.empty()) return Error(release.id + " has an artifact address without a path");
      a->url = origin + path;
      std::vector<std::string> paths = {path};
      if (options.mode == core::DistributionMode::Test) {
        const auto last = path.rfind('/');
        // The suffix goes on the folder, not the file: "/offline-boot/x/slotctl" is also served as
        // "/offline-boot/x-test/slotctl". The index carries just the plain address; the program
        // derives the sibling itself.
        paths.push_back(path.substr(0, last) + "-test" + path.substr(last));
      }
      for (const auto& p : paths) {
        files_[p] = *a->local_path;
        server_->route(p, testing::ScriptedResponse{.headers = {{"ETag", etag_of(*a)}},
                                                    .honour_ranges = true,
                                                    .body_file = *a->local_path});
      }
      // This must follow the loop above, which still reads the path, and precede serialization, so
      // that the index holds no local paths.
      a->local_path.reset();
    }
    published.push_back(std::move(release));
  }
  const std::string payload =
      core::serialize_release_index(core::ReleaseIndex{core::kReleaseIndexSchema, published});
  // Parsing the index back before it is signed makes a set of releases that the parser refuses
  // fail here, with its message, instead of later inside the program.
  if (auto reread = core::parse_release_index(payload); !reread.ok()) {
    return Error(core::manifest_error_message(reread.error()));
  }
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  core::testing::EnvelopeSpec envelope;
  envelope.sequence = options.sequence;
  // Issued an hour ago and expiring in seven days (604800 seconds), the envelope has the present
  // well inside its validity period.
  envelope.issued_unix = now - 3600;
  envelope.expires_unix = now + 7 * 86400;
  envelope.payload = payload;
  server_->route(kIndexPath,
                 testing::ScriptedResponse{.body = core::testing::envelope(
                                               envelope, {{&core::testing::test_key_a(), ""},
                                                          {&core::testing::test_key_b(), ""}})});
  published_ = std::move(published);

  PublishedCatalog catalog;
  catalog.config.schema = 1;
  catalog.config.distribution_mode = options.mode;
  // The floor of 1 lies below the default sequence of 60, so a test can publish lower or higher
  // sequences without touching the configuration.
  catalog.config.minimum_catalog_sequence = 1;
  catalog.config.release_index_url = origin + kIndexPath;
  catalog.config.project_links = core::compiled_build_config().project_links;
  // With usage off, the configuration names no endpoint and this call adds no route for one.
  if (options.usage) {
    catalog.config.usage = core::UsageConfig{origin + kUsagePath};
    server_->route(kUsagePath, testing::ScriptedResponse{.status = 204, .reason = "No Content"});
  }
  catalog.config.trusted_release_keys = core::testing::test_trusted_keys();
  catalog.root_certificates_pem = certificates_->ca_pem;
  // Host and port come first, then the address and port to use in their place: connections to
  // kCatalogHost on 443 go to the server's own port on loopback, while the host name still matches
  // the certificate.
  catalog.connect_to = {std::string(kCatalogHost) +
                        ":443:127.0.0.1:" + std::to_string(server_->port())};
  return catalog;
}

std::vector<std::string> CatalogBench::usage_events() const {
  std::vector<std::string> events;
  for (const auto& request : server_->requests()) {
    if (request.target != kUsagePath) continue;
    // Parsing with exceptions off turns a malformed body into a discarded value, which is no
    // object and is skipped. A missing "event" key reads as null, so it is skipped too.
    auto body = json::Ordered::parse(request.body, nullptr, false);
    if (body.is_object() && body["event"].is_string()) events.push_back(body["event"]);
  }
  return events;
}

void apply_catalog(app::AppState& state, const PublishedCatalog& catalog) {
  state.build_config = &catalog.config;
  state.build = app::build_settings(catalog.config);
  state.https_seams.root_certificates_pem = catalog.root_certificates_pem;
  state.https_seams.connect_to = catalog.connect_to;
  // Each variable reads as unset, so the settings of the machine running the tests do not reach
  // the HTTPS code through this seam.
  state.https_seams.environment = [](const char*) { return std::optional<std::string>(); };
}

}  // namespace vd::catalog_bench

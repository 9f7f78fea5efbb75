// A signed release catalog on the TLS bench: release kits published as a release index signed with
// the catalog tests' signing keys, their artifacts served over HTTPS by a server that listens
// inside the tablet bench's client network namespace, and the build configuration that trusts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "base/error.hpp"
#include "catalog/build_config.hpp"
#include "catalog/release_index.hpp"
#include "tls_bench.hpp"

namespace vd::catalog_bench {

// The one name the catalog and its artifacts are served under.
inline constexpr const char* kCatalogHost = "releases.example.org";
inline constexpr const char* kIndexPath = "/verdane/release-index.json";
// Where the usage counts go; answered with 204.
inline constexpr const char* kUsagePath = "/verdane/usage";

struct PublishedCatalog {
  core::InstallerBuildConfig config;
  std::string root_certificates_pem;
  std::vector<std::string> connect_to;
};

// The releases of the test build's offline boot profiles (one per family), each artifact's
// `local_path` naming the kit file generated with them at build time: a release installed from
// these is one the embedded boot-profile document knows.
Result<std::vector<core::Release>> boot_profile_releases();
Result<core::Release> boot_profile_release(std::string_view device_family);

struct CatalogOptions {
  core::DistributionMode mode = core::DistributionMode::Production;
  std::uint64_t sequence = 60;
  // The build configuration names the usage endpoint, as the shipped one does.
  bool usage = true;
};

class CatalogBench {
 public:
  // Starts the HTTPS server inside the network namespace `client_netns_fd` names (the calling
  // thread's own when negative).
  static Result<std::unique_ptr<CatalogBench>> start(int client_netns_fd);

  // Serves each release's artifacts from their `local_path` at https://kCatalogHost with the
  // path of their address (and, in test mode, under the "-test" sibling folder too), and the
  // signed index of the releases with those addresses and no local paths at kIndexPath.
  Result<PublishedCatalog> publish(const std::vector<core::Release>& releases,
                                   const CatalogOptions& options = {});

  // The releases as the index holds them.
  const std::vector<core::Release>& published() const { return published_; }
  // The local file behind a served path ("/offline-boot/<id>/host-payload.tar").
  const std::map<std::string, std::filesystem::path>& served_files() const { return files_; }
  // The usage events received so far ("installation_started", ...), in order.
  std::vector<std::string> usage_events() const;
  // The ETag each artifact is served with.
  static std::string etag_of(const core::Artifact& artifact);
  testing::HttpsServer& server() { return *server_; }

 private:
  CatalogBench() = default;
  std::unique_ptr<testing::TestCertificates> certificates_;
  std::unique_ptr<testing::HttpsServer> server_;
  std::vector<core::Release> published_;
  std::map<std::string, std::filesystem::path> files_;
};

// The path part of an artifact's address.
std::string served_path(const core::Artifact& artifact);

// Points the program at the catalog: its build configuration (which must outlive `state`), the
// shell's build settings from it, and the HTTPS seams.
void apply_catalog(app::AppState& state, const PublishedCatalog& catalog);

}  // namespace vd::catalog_bench

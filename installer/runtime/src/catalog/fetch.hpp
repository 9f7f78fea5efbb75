#pragma once

// The fetching rules shared by the catalog, the test-release probe and artifact downloads.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "catalog/https_client.hpp"
#include "catalog/release_index.hpp"

namespace vd::runtime {

inline constexpr std::size_t kControlDocumentLimit = 2097152;
inline constexpr std::uint64_t kTestProbeSafetyLimit = 4194304;
inline constexpr std::chrono::seconds kTestProbeTimeLimit{30};

// The code-hosting service, its release-asset storage and the storage's fixed path prefix.
inline constexpr std::string_view kCodeHostingHost = "github.com";
inline constexpr std::string_view kReleaseAssetHost = "release-assets.githubusercontent.com";
inline constexpr std::string_view kReleaseAssetPathPrefix = "/github-production-release-asset/";

Result<core::Url> check_control_document_url(std::string_view address);
Result<core::Url> add_test_probe_query(std::string_view address, std::uint64_t unix_time_ns);

// GET of a small signed document, bounded by `limit` bytes both as declared and as received.
Result<std::string> fetch_control_document(std::string_view address, std::size_t limit,
                                           const HttpsClientSeams& seams = {});

// Only the one hop from a release-download address of the code-hosting service to its storage.
bool allowed_artifact_host(const std::vector<std::string>& requested, const std::string& next);
// Follows a 302 that `allowed_artifact_host` accepts; every other redirect is handed back.
bool artifact_redirect_policy(long status, const std::vector<std::string>& requested, const std::string& next);

// Proves that the server serves a test release's small boot-writers file with its signed size and digest.
Status probe_test_release(const core::Artifact& boot_writers, const HttpsClientSeams& seams = {},
                          std::chrono::milliseconds time_limit = kTestProbeTimeLimit);
Error test_release_probe_error(const Error& client_error);

}  // namespace vd::runtime

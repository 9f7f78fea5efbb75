#pragma once

// One release artifact named by an HTTPS address becomes a verified file in the downloads folder:
// a verified copy is reused, an interrupted transfer resumes from its ".partial" file under a
// validator, transient failures are retried with bounded delays and no limit on their number, and
// the received bytes are checked against the signed size and digest before the file takes its name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "catalog/https_client.hpp"
#include "execution/execution_context.hpp"
#include "execution/step_progress.hpp"

namespace vd::runtime {

inline constexpr std::chrono::milliseconds kDownloadRetryBase{1000};
inline constexpr std::chrono::milliseconds kDownloadRetryCap{15000};

// The artifact client of one download step: its user agent, connect and read limits, no total
// limit, and only the one redirect to the release-asset storage followed.
Result<HttpsClient> create_artifact_client(HttpsClientSeams seams = {});

Result<std::filesystem::path> download_artifact(
    const ExecutionContext& context, StepProgressReporter& reporter, std::string_view url,
    std::string_view sha256, std::uint64_t declared_size, HttpsClient& client,
    std::chrono::milliseconds retry_base = kDownloadRetryBase,
    std::chrono::milliseconds retry_cap = kDownloadRetryCap);

// Reason: "request_error", "temporary_http_status", "early_eof" or "body_error". Fails only with
// the cancel text, after deleting the partial file.
Status wait_for_download_retry(const std::filesystem::path& partial, std::string_view reason,
                               std::uint64_t offset, std::uint64_t declared_size,
                               std::uint32_t attempt, const ExecutionContext& context,
                               StepProgressReporter& reporter, std::chrono::milliseconds base,
                               std::chrono::milliseconds cap);

}  // namespace vd::runtime

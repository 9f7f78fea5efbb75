/*
 * Turns the configured release address into a verified, filtered release index, or into an error
 * holding one plain sentence for the page. Control runs straight down `load_releases`: fetch, load
 * the stored sequence floor, read the clock, verify signatures, parse, filter by distribution
 * mode, record the sequence, then probe when in test mode. The order matters, because nothing is
 * parsed before it is verified and the new sequence is recorded before a probe can end the run.
 * Each failure goes through one lambda that logs the technical cause and returns the sentence.
 */
#include "catalog/load_releases.hpp"

#include <chrono>

#include "catalog/catalog_trust.hpp"
#include "catalog/fetch.hpp"

namespace vd::runtime {
namespace {

// These sentences are what callers receive as the error text. The technical cause is not in them
// and is found only in the `release_index_failed` log event.
constexpr const char* kNotHttps = "This installer is not configured with a valid package source.";
constexpr const char* kUnreachable =
    "Could not check for available packages. Check your internet connection and try again.";
constexpr const char* kTrustUnreadable =
    "The local package-verification state could not be read safely. Open the active log for details.";
constexpr const char* kClockBeforeEpoch =
    "The package list could not be verified. Check this computer\u2019s date and time, then try again.";
constexpr const char* kNotRecorded =
    "The verified package list could not be recorded safely. Open the active log for details.";
// Used for two cases: a distribution-policy error in test mode, and a test index in which no
// release passed its probe. The second case also uses it as the logged cause.
constexpr const char* kNoTestPackage = "No test package is currently available.";

// Starts from an explicit array, so an empty input is still logged as a list.
Fields string_list(const std::vector<std::string>& items) {
  Fields list = Fields::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

std::optional<std::uint64_t> system_clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is tested on the raw tick count because the cast to seconds truncates toward zero:
  // half a second before the epoch would become 0 and pass as a valid time.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Only the policy text depends on the mode. A schema error asks for a newer installer, as trying
// again would not help there.
std::string package_availability_message(core::ManifestError::Kind kind, core::DistributionMode mode) {
  switch (kind) {
    case core::ManifestError::Kind::Schema:
      return "The available packages require a newer version of this installer.";
    case core::ManifestError::Kind::DistributionPolicy:
      return mode == core::DistributionMode::Test ? kNoTestPackage
                                                  : "No installation package is currently available for this installer.";
    // Both kinds leave the switch for the shared sentence at the end, so the user is not told
    // whether the list was unreadable or failed authentication; the log keeps that difference.
    case core::ManifestError::Kind::Malformed:
    case core::ManifestError::Kind::Authentication:
      break;
  }
  return "The available package list could not be verified. Please try again later.";
}

Result<core::ReleaseIndex> load_releases(const LoadReleasesRequest& request) {
  // `request.config` is dereferenced at once, so it must be set and must stay alive for the whole
  // call.
  const core::InstallerBuildConfig& config = *request.config;
  const DiagnosticLogger& log = request.logger;
  const std::string mode = std::string(core::distribution_mode_name(config.distribution_mode));
  const std::string& address = config.release_index_url;
  // Registered before the first event of this call, so that later entries, including fetch errors
  // that may quote the address, can carry the placeholder. Texts of two characters or fewer are
  // not registered.
  if (address.size() > 2) log.add_redaction(address, "<release-index-url>");
  log.log_event("release_index_requested", Fields{{"uses_default_source", true}, {"distribution_mode", mode}});
  // Splits a failure in two: `error` goes to the log and `sentence` to the caller. Returning
  // through this lambda keeps every early exit below paired with a log event.
  auto failed = [&](const std::string& error, const std::string& sentence) {
    log.log_event("release_index_failed", Fields{{"error", error}});
    return Error(sentence);
  };

  if (address.rfind("https://", 0) != 0) return failed("published release source was not HTTPS", kNotHttps);

  auto document = fetch_control_document(address, kControlDocumentLimit, request.seams);
  if (!document.ok()) return failed(document.error().joined(), kUnreachable);

  const std::filesystem::path trust_path = request.state_folder / "catalog-trust.json";
  // The floor must be known before verification, which takes it as an argument. An unreadable
  // state file ends the load instead of falling back to the configured minimum.
  auto floor = load_catalog_trust(trust_path, config.minimum_catalog_sequence);
  if (!floor.ok()) return failed("catalog trust state: " + floor.error().joined(), kTrustUnreadable);

  // A supplied clock replaces the system clock entirely; if it returns none, the system clock is
  // not tried.
  auto now = request.clock_seconds ? request.clock_seconds() : system_clock_seconds();
  if (!now) {
    return failed(core::manifest_error_message(
                      core::ManifestError::authentication("computer clock is earlier than the Unix epoch")),
                  kClockBeforeEpoch);
  }

  // Verification, parsing and filtering share one error type, so its kind alone selects the
  // sentence.
  auto manifest_failure = [&](const core::ManifestError& error) {
    return failed(core::manifest_error_message(error),
                  package_availability_message(error.kind, config.distribution_mode));
  };
  auto verified = core::verify_signed_release_index(*document, *floor, *now, config.trusted_release_keys);
  if (!verified.ok()) return manifest_failure(verified.error());
  // Parses the payload handed back by verification, not the fetched document, so only content
  // covered by that check reaches the parser.
  auto parsed = core::parse_release_index(verified->payload);
  if (!parsed.ok()) return manifest_failure(parsed.error());
  auto filtered = core::apply_distribution_mode(parsed.value(), config.distribution_mode);
  if (!filtered.ok()) return manifest_failure(filtered.error());
  core::ReleaseIndex index = filtered.value();

  // Recorded before any probe, so a rolled-back index stays refused even when every probe fails.
  auto recorded = record_catalog_sequence(trust_path, verified->header.sequence);
  // Without a stored sequence the index is withheld, even though it was verified.
  if (!recorded.ok()) return failed("catalog trust state: " + recorded.error().joined(), kNotRecorded);

  // `minimum_sequence` is the floor loaded before the new sequence was recorded, so the entry
  // shows both the value demanded and the value found.
  log.log_event("release_index_authenticated",
                Fields{{"signature", "ed25519"},
                       {"key_ids", string_list(verified->signed_by)},
                       {"signature_threshold", config.trusted_release_keys.threshold},
                       {"catalog_sequence", verified->header.sequence},
                       {"minimum_sequence", *floor},
                       {"adjacent_checksum_files_trusted", false}});

  // Probes run one after another, in index order. A failed probe drops that release and is logged,
  // but does not fail the load: with three releases and one failure, the other two are returned.
  if (config.distribution_mode == core::DistributionMode::Test) {
    std::vector<core::Release> kept;
    for (const core::Release& release : index.releases) {
      log.log_event("test_release_probe_started", Fields{{"release_id", release.id}});
      auto probed = probe_test_release(release.boot_writers, request.seams);
      if (probed.ok()) {
        log.log_event("test_release_probe_passed", Fields{{"release_id", release.id}});
        kept.push_back(release);
      } else {
        log.log_event("test_release_probe_failed",
                      Fields{{"release_id", release.id}, {"error", probed.error().joined()}});
      }
    }
    index.releases = std::move(kept);
    // Only test mode turns an empty list into an error here; in other modes the filtered index is
    // returned as it is.
    if (index.releases.empty()) return failed(kNoTestPackage, kNoTestPackage);
  }

  std::vector<std::string> ids;
  for (const core::Release& release : index.releases) ids.push_back(release.id);
  log.log_event("release_index_loaded", Fields{{"distribution_mode", mode},
                                               {"release_count", index.releases.size()},
                                               {"release_ids", string_list(ids)}});
  return index;
}

}  // namespace vd::runtime

/*
 * Turns the exit status and printed lines of tablet scripts into outcomes, error messages and
 * progress text. Storage results need both a known status and a marker line, and a step then
 * decides whether that outcome is acceptable for it. Removal, restart and health answers are
 * likewise read from whole marker lines, with the health answer falling back to a structured
 * pending line. The functions keep no state and work only on the text they are given, so the
 * marker strings and the order of words must match what the scripts print.
 */
#include "execution/lifecycle_outcomes.hpp"

#include <array>
#include <utility>

namespace vd::core {
namespace {

// The lookup walks this table, not the output, so if several markers were printed the one listed
// first here would win.
constexpr std::array<std::pair<std::string_view, StorageOutcome>, 5> kStorageMarkers = {{
    {"VDINSTALLER_STORAGE_ABSENT", StorageOutcome::Absent},
    {"VDINSTALLER_STORAGE_KEPT", StorageOutcome::Kept},
    {"VDINSTALLER_STORAGE_REPAIRED", StorageOutcome::Repaired},
    {"VDINSTALLER_STORAGE_REMOVED", StorageOutcome::Removed},
    {"VDINSTALLER_STORAGE_CREATED", StorageOutcome::Created},
}};

constexpr std::string_view kCreateFailed =
    "could not create the Android storage filesystem on the tablet";

// Hands over each line without its line feed until the visitor returns false. Text after the last
// line feed counts as a line too, so "a\n" gives "a" and then an empty line, and empty text gives
// one empty line. A carriage return stays in the line.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

Error unknown_storage_status(std::uint32_t status) {
  return Error("the tablet could not prepare Android storage (status " + std::to_string(status) +
               ")");
}

// The repair status of the FSCK line: the e2fsck status of the repair, when it ran.
std::optional<unsigned> fsck_repair_status(std::string_view stdout_text) {
  // Reads only the filtered check text, so a line rejected there for its characters gives no
  // repair status either.
  const auto check = storage_filesystem_check(stdout_text);
  if (!check) return std::nullopt;
  const std::string_view key = "repair=";
  const std::size_t at = check->find(key);
  if (at == std::string::npos) return std::nullopt;
  unsigned value = 0;
  std::size_t i = at + key.size();
  const std::size_t first = i;
  // The limit of four digits keeps the value at 9999 or less, so it cannot overflow. For
  // "repair=12345" the loop stops before the 5, and the check below rejects the whole number
  // instead of returning 1234.
  while (i < check->size() && (*check)[i] >= '0' && (*check)[i] <= '9' && i - first < 4) {
    value = value * 10 + static_cast<unsigned>((*check)[i] - '0');
    ++i;
  }
  // At least one digit is needed, and the number must end at a space or at the end of the text.
  if (i == first || (i < check->size() && (*check)[i] != ' ')) return std::nullopt;
  return value;
}

}  // namespace

std::string_view storage_outcome_name(StorageOutcome outcome) {
  switch (outcome) {
    case StorageOutcome::Absent:
      return "absent";
    case StorageOutcome::Kept:
      return "kept";
    case StorageOutcome::Repaired:
      return "repaired";
    case StorageOutcome::Removed:
      return "removed";
    case StorageOutcome::Created:
      return "created";
  }
  return "absent";
}

Result<StorageOutcome> parse_storage_outcome(std::uint32_t exit_status,
                                             std::string_view stdout_text) {
  switch (exit_status) {
    case 0:
      // A zero status alone is not enough: without a marker line the outcome is unknown and
      // reported as an error with status 0.
      for (const auto& [marker, outcome] : kStorageMarkers) {
        if (has_whole_line(stdout_text, marker)) return outcome;
      }
      return unknown_storage_status(0);
    case 80:
      return Error("a tool needed to prepare Android storage is missing on the tablet");
    case 81:
      return Error(
          "the existing Android app data on the tablet is not a storage file this release can "
          "reuse");
    case 82:
      return Error(
          "the existing Android app data on the tablet is damaged and could not be repaired "
          "automatically");
    case 83:
    case 84:
      return Error(std::string(kCreateFailed));
    case 85:
      return Error("the Android app data on the tablet is in use by a running Android system");
    case 86: {
      // The script only gets here after the repair ran: e2fsck's status bits 1 and 2 say that it
      // corrected the file system, so the image is no longer what it was.
      const auto repair = fsck_repair_status(stdout_text);
      // A status of 1 or 5 has one of the two low bits set and picks this message; 0, 4 or no
      // readable status goes on to the next one.
      if (repair && (*repair & 3u) != 0)
        return Error(
            "the existing Android app data on the tablet was changed by an automatic repair, but "
            "the repaired image could not be checked");
      return Error(
          "the existing Android app data on the tablet could not be checked; it was left "
          "unchanged");
    }
    default:
      return unknown_storage_status(exit_status);
  }
}

std::optional<std::string> storage_filesystem_check(std::string_view stdout_text) {
  std::optional<std::string> result;
  for_each_line(stdout_text, [&](std::string_view line) {
    // Comparing through substr also covers lines shorter than the prefix, which are cut to their
    // own length and simply do not match.
    if (line.substr(0, kStorageFsckPrefix.size()) != kStorageFsckPrefix) return true;
    const std::string_view rest = line.substr(kStorageFsckPrefix.size());
    bool plain = true;
    // Only letters, digits, "=", space and tab may pass; a single other character discards the
    // whole text rather than being stripped from it.
    for (const char c : rest) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '=' || c == ' ' || c == '\t';
      if (!allowed) plain = false;
    }
    if (plain) result = std::string(rest);
    // Ends the scan at the first line with the prefix even if its text was refused, so a later
    // such line is not used in its place.
    return false;
  });
  return result;
}

Result<std::string> storage_step_detail(StorageStep step, StorageOutcome outcome) {
  // The same outcome can be right for one step and wrong for the other: Absent and Removed are
  // normal results of settling, but after creation they mean there is no storage to use.
  if (step == StorageStep::Settle) {
    switch (outcome) {
      case StorageOutcome::Absent:
        return std::string("no earlier Android app data on the tablet");
      case StorageOutcome::Kept:
        return std::string("existing Android app data checked and kept");
      case StorageOutcome::Repaired:
        return std::string("existing Android app data repaired, checked and kept");
      case StorageOutcome::Removed:
        return std::string("existing Android app data removed");
      case StorageOutcome::Created:
        // Settling only looks at, repairs or removes what is there, so a Created marker
        // contradicts the step and is treated as a failure.
        return Error("the tablet created Android storage during a check that must not create it");
    }
  }
  switch (outcome) {
    case StorageOutcome::Kept:
      return std::string("kept verified existing Android storage");
    case StorageOutcome::Repaired:
      return std::string("repaired, checked and kept existing Android storage");
    case StorageOutcome::Created:
      return std::string("created and checked");
    case StorageOutcome::Absent:
    case StorageOutcome::Removed:
      break;
  }
  return Error(std::string(kCreateFailed));
}

std::string storage_progress_detail(StorageStep step, bool replace, std::uint64_t size_bytes) {
  // Uses decimal gigabytes and drops the remainder, so 64500000000 bytes reads "64 GB". The
  // replace flag has no effect on this step.
  if (step == StorageStep::Create)
    return "preparing " + std::to_string(size_bytes / 1000000000ull) + " GB of Android storage";
  return replace ? "removing Android app data left by an earlier installation"
                 : "checking Android app data left by an earlier installation";
}

Status check_runtime_removal_output(std::string_view stdout_text, bool delete_user_data) {
  // The user-data marker is demanded only when that deletion was requested; the runtime marker is
  // needed in both cases.
  if (has_whole_line(stdout_text, kRuntimeRemovedMarker) &&
      (!delete_user_data || has_whole_line(stdout_text, kUserDataRemovedMarker)))
    return ok_status();
  return Error("Android runtime removal did not confirm the requested cleanup");
}

std::string_view runtime_removal_detail(bool delete_user_data) {
  return delete_user_data ? "Android runtime and app-data removal verified."
                          : "Android runtime removed; app data retained.";
}

std::string last_line_detail(std::string_view trimmed_stdout) {
  if (trimmed_stdout.empty()) return "done";
  // The text must already be trimmed: "a\nb" gives "b", but a trailing line feed would give an
  // empty detail.
  const std::size_t cut = trimmed_stdout.rfind('\n');
  return std::string(cut == std::string_view::npos ? trimmed_stdout
                                                   : trimmed_stdout.substr(cut + 1));
}

// A failed run counts as a requested restart even when the marker was not printed.
bool restart_requested(bool run_failed, std::string_view stdout_text) {
  return run_failed || has_whole_line(stdout_text, kRebootQueuedMarker);
}

namespace {

// "key=value" words in the fixed order of the pending line; nothing when the line has another form.
std::optional<HealthPending> parse_pending_line(std::string_view line) {
  if (line.substr(0, kAndroidPendingPrefix.size()) != kAndroidPendingPrefix) return std::nullopt;
  std::string_view rest = line.substr(kAndroidPendingPrefix.size());
  HealthPending pending;
  // Fields and keys are paired by index, so both arrays and the printed line must keep the same
  // order and length.
  std::string* fields[] = {&pending.slot,  &pending.smoke,   &pending.units,
                           &pending.ready, &pending.session, &pending.gpu};
  const std::string_view keys[] = {"slot=", "smoke=", "units=", "ready=", "session=", "gpu="};
  for (std::size_t i = 0; i < 6; ++i) {
    if (rest.substr(0, keys[i].size()) != keys[i]) return std::nullopt;
    rest.remove_prefix(keys[i].size());
    // The first five values end at a space, while the last takes the rest of the line, so "gpu=not
    // ready" keeps both words. A value may be empty, but a missing space before the last key
    // rejects the line.
    const std::size_t space = i + 1 < 6 ? rest.find(' ') : std::string_view::npos;
    if (i + 1 < 6 && space == std::string_view::npos) return std::nullopt;
    *fields[i] = std::string(rest.substr(0, space));
    if (space != std::string_view::npos) rest.remove_prefix(space + 1);
  }
  return pending;
}

}  // namespace

HealthAnswer parse_health_answer(std::uint32_t exit_status, std::string_view stdout_text) {
  HealthAnswer answer;
  // Both signs are required: the healthy marker with a nonzero status does not count, and the
  // output is then searched for a pending line.
  answer.healthy = exit_status == 0 && has_whole_line(stdout_text, kAndroidHealthyMarker);
  if (answer.healthy) return answer;
  for_each_line(stdout_text, [&](std::string_view line) {
    // Every visited line overwrites the field, so a malformed pending line leaves it empty and the
    // search goes on. The first line that parses fully is kept, and if there is none the answer is
    // neither healthy nor pending.
    answer.pending = parse_pending_line(line);
    return !answer.pending.has_value();
  });
  return answer;
}

}  // namespace vd::core

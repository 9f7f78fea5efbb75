/*
 * Turns an error chain into one sentence the user can act on. The chain's texts are joined and
 * lower-cased into one string, and the rows of a table are tried against it from top to bottom,
 * with a general sentence when none fits. Operation errors and connection errors have separate
 * tables. Matching relies on the wording of errors raised elsewhere, so rewording such an error
 * can silently move it to another row or to the fallback.
 */
#include "host/explainers.hpp"

#include <initializer_list>
#include <string_view>

#include "host/host_sleep.hpp"
#include "platform/files.hpp"

namespace vd::runtime {
namespace {

// Both `phrases` and `sentence` hold views that own no text, so they have to point at literals or
// at strings that live as long as the table.
struct Row {
  std::initializer_list<std::string_view> phrases;
  std::string_view sentence;
  // A row may match on the failure's class instead of phrases.
  bool (*matches_class)(const Error&) = nullptr;
};

constexpr std::string_view kFreshStorageAdvice =
    " Nothing else was changed. To install anyway, go back, choose \u201cStart with fresh Android "
    "storage\u201d and review the plan again. That permanently deletes those Android apps and "
    "data; "
    "reMarkable notebooks are not affected.";

// This string and the next are joined at start-up and must stay defined above `kOperationRows`:
// its rows keep views into them, and objects at namespace scope in one file are initialised from
// top to bottom.
const std::string kDamagedStorage =
    std::string(
        "The Android app data left on this tablet by an earlier installation is damaged and could "
        "not be repaired automatically.") +
    std::string(kFreshStorageAdvice);
const std::string kForeignStorage =
    std::string(
        "This tablet holds Android app data from an earlier installation that this release cannot "
        "reuse.") +
    std::string(kFreshStorageAdvice);

// Order decides between rows, not the depth of the cause, so narrow phrases stand above broad
// ones. An unconfirmed restart whose cause mentions a "connection" would get the
// interrupted-connection sentence if its own row came later. Likewise, the storage row stands
// above the download row, so a download that fails on a full disk gets advice about the disk when
// the predicate recognises it.
const Row kOperationRows[] = {
    {{"cancelled because the installer window was closed"},
     "The operation was cancelled. Reconnect to the tablet and use Recovery before trying again."},
    {{"confirmation does not match"}, "The confirmation text did not match. No changes were made."},
    {{"the restart into Android was not confirmed"},
     "The tablet did not restart into Android: the connection ended before the restart was "
     "confirmed, and the reMarkable system is still running. Nothing else was changed. Check the "
     "cable and try again."},
    {{"is damaged and could not be repaired automatically"}, kDamagedStorage},
    {{"is not a storage file this release can reuse"}, kForeignStorage},
    {{"is in use by a running Android system"},
     "Android app data on this tablet is in use. Restart the tablet into the reMarkable system, "
     "reconnect and try again. Nothing was changed."},
    {{"could not be checked; it was left unchanged"},
     "The Android app data left on this tablet could not be checked, so it was left unchanged and "
     "nothing else was changed. Reconnect the tablet and try again. Open the active log for "
     "technical details."},
    {{"responsibility for device writes"}, "Confirm the device-write warning before starting."},
    {{},
     "The installer could not use the folder it needs on this computer: its disk is full or a file "
     "there could not be used. Free some space or choose another folder, then try again. Open the "
     "active log for technical details.",
     platform::is_host_storage_failure},
    {{"download", "http"},
     "The installation package could not be downloaded or verified. Check your internet connection "
     "and try again."},
    {{"checksum", "digest", "tampered", "changed after it was verified",
      "changed after it was checked"},
     "A required file failed verification, so it was not used. Open the active log for technical "
     "details."},
    {{"channel send", "ssh", "reconnect", "connection", "stopped answering", "disconnected"},
     "The connection to the tablet was interrupted. Leave it connected and use Recovery before "
     "trying again."},
    {{"safety re-check", "battery fell", "no longer a clean", "identity changed"},
     "A tablet safety check changed while the operation was running, so the installer stopped. "
     "Return to Checks before trying again."},
};
constexpr std::string_view kOperationFallback =
    "The operation stopped before it could finish. Leave the tablet connected, use Recovery if "
    "offered, and open the active log for technical details.";

// An error that mentions both a changed host key and failed authentication is explained as the
// changed identity, because that row comes first.
const Row kConnectRows[] = {
    {{"host key changed", "host-key pin"},
     "The tablet\u2019s SSH identity changed, so the installer stopped before sending your "
     "password. If this tablet was factory-reset or this is a different tablet, use \u201cTrust a "
     "different tablet\u201d and reconnect."},
    {{"authentication", "ssh conversation", "permission denied", "rejected the credentials"},
     "Could not sign in to the tablet. If Android is currently on screen, use the dedicated "
     "\u201cSwitch to reMarkable\u201d app only to open the same-slot reMarkable session and read "
     "its "
     "SSH password in Settings. Reconnect with that password; the installer can then verify and "
     "boot the untouched other slot itself. Otherwise check the SSH password and try again."},
};
constexpr std::string_view kConnectFallback =
    "Could not connect to the tablet. Make sure it is awake and connected by USB, then try again.";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale. The bytes of other UTF-8 characters lie outside
    // this range and pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
std::string first_match(const Row (&rows)[N], std::string_view fallback, const Error& error) {
  // All texts are searched as one string, so a phrase may sit in an outer context or in the
  // innermost cause, or even span two neighbouring texts across the joining space.
  const std::string haystack = lowercase_error_chain(error);
  for (const Row& row : rows) {
    // A row without phrases can match only here, through its predicate.
    if (row.matches_class && row.matches_class(error)) return std::string(row.sentence);
    for (std::string_view phrase : row.phrases) {
      // The phrase is lower-cased as well, so a table entry may contain capitals, as "the restart
      // into Android was not confirmed" does. This is a plain substring test: "http" also matches
      // "https".
      if (haystack.find(ascii_lower(phrase)) != std::string::npos) return std::string(row.sentence);
    }
  }
  return std::string(fallback);
}

}  // namespace

std::string lowercase_error_chain(const Error& error) { return ascii_lower(error.joined(" ")); }

std::string explain_operation_error(const Error& error) {
  for (const std::string& text : error.chain()) {
    // The sleep failure text is already written for the user and is returned as it is. It is
    // looked for before the tables because its cause lies in the same chain and could match a row,
    // for instance through the word "connection". The comparison is for equality, so the text has
    // to form a chain entry of its own.
    if (text == kHostSleepFailureText) return text;
  }
  return first_match(kOperationRows, kOperationFallback, error);
}

std::string explain_connect_error(const Error& error) {
  return first_match(kConnectRows, kConnectFallback, error);
}

std::string facts_unreadable_message() {
  return "Connected to the tablet, but could not read its system information. Wake the tablet and "
         "try again.";
}

}  // namespace vd::runtime

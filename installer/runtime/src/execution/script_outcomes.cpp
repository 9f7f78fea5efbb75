/*
 * Holds the wording and the pass rules of the script steps, chosen at compile time by the step's
 * type. One function gives the text to show while a script runs, the other turns its finished
 * output into a closing detail or an error. Neither talks to the tablet or keeps state, so the
 * caller runs the command between the two calls.
 */
#include "execution/script_outcomes.hpp"

#include <type_traits>

#include "execution/step_executor.hpp"

namespace vd::runtime {

namespace {

using namespace core;

std::string slot_letter(Slot slot) { return std::string(slot_text(slot)); }

// A step passed by the presence of its marker anywhere in standard output.
Result<std::string> by_marker(const CommandOutput& output, std::string_view marker,
                              std::string detail, std::string failure) {
  // The exit status plays no part here: the marker passes the step, and output without it fails
  // with the given sentence, whatever the status was.
  if (marker_anywhere(output, marker)) return detail;
  return Error(std::move(failure));
}

}  // namespace

std::optional<std::string> script_progress_text(const Step& step) {
  // Each branch is compiled for its own step type, which is what lets it read `s.slot`; a kind
  // without a branch falls through to no text.
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, steps::VerifyInactiveRoot>) {
          return "inspecting slot " + slot_letter(s.slot);
        } else if constexpr (std::is_same_v<T, steps::NormalizeInactiveFilesystem>) {
          return "repairing only inactive slot " + slot_letter(s.slot);
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveFilesystem>) {
          return "checking inactive slot " + slot_letter(s.slot) + " without writing";
        } else if constexpr (std::is_same_v<T, steps::ComposeAndroidRoot>) {
          return "building slot " + slot_letter(s.slot);
        } else if constexpr (std::is_same_v<T, steps::VerifyComposedRoot>) {
          return "reading slot " + slot_letter(s.slot) + " back";
        } else if constexpr (std::is_same_v<T, steps::VerifyInstalledAndroid>) {
          return "hashing the installed host and runtime on slot " + slot_letter(s.slot);
        } else {
          return std::nullopt;
        }
      },
      step.value);
}

Result<std::string> judge_script_outcome(const Step& step, const CommandOutput& output) {
  return std::visit(
      [&](const auto& s) -> Result<std::string> {
        using T = std::decay_t<decltype(s)>;
        // This kind has no marker test. Output of "checking", a line break and "ready" gives the
        // detail "ready"; empty output, or output that ends in a line break, gives "done".
        if constexpr (std::is_same_v<T, steps::PrepareStock>) {
          // Only the status counts; the last line of the output is the closing detail.
          VD_TRY(auto text, checked_stdout(output));
          auto last_break = text.rfind('\n');
          std::string last = last_break == std::string::npos ? text : text.substr(last_break + 1);
          return last.empty() ? std::string("done") : last;
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveRoot>) {
          // The failure sentence names the slot and tells the user what state the tablet is in and
          // what to do next, so it has to stay true to what the script can have changed by then.
          return by_marker(output, kBaseVerifiedMarker, "stock files match the expected baseline",
                           "slot " + slot_letter(s.slot) +
                               " does not match the reviewed stock baseline this release was "
                               "built against. Boot state was not changed; restore the inactive "
                               "slot from its verified backup before trying again.");
        } else if constexpr (std::is_same_v<T, steps::NormalizeInactiveFilesystem>) {
          return by_marker(output, kFilesystemNormalizedMarker,
                           "offline filesystem metadata repaired",
                           "preparing the filesystem on inactive slot " + slot_letter(s.slot) +
                               " did not finish. Boot state was not changed; restore that slot "
                               "from the verified backup before retrying the installation.");
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveFilesystem>) {
          return by_marker(output, kFilesystemVerifiedMarker, "read-only filesystem check passed",
                           "inactive slot " + slot_letter(s.slot) +
                               " is not a clean filesystem after repair; do not boot it. Restore "
                               "it from the verified backup before retrying.");
        } else if constexpr (std::is_same_v<T, steps::ComposeAndroidRoot>) {
          // Composition writes to the slot, so unlike the baseline check its failure sentence
          // warns of a partly built root.
          return by_marker(output, kRootComposedMarker,
                           "payload unpacked onto the slot's stock root",
                           "building Android on slot " + slot_letter(s.slot) +
                               " did not finish. Boot state was not changed, but the inactive slot "
                               "may now be partially composed; use the installer recovery flow to "
                               "restore it from the verified backup before retrying.");
        } else if constexpr (std::is_same_v<T, steps::VerifyComposedRoot>) {
          return by_marker(output, kRootVerifiedMarker,
                           "every installed file read back and matched",
                           "slot " + slot_letter(s.slot) +
                               " does not match what was installed. Nothing has been made "
                               "bootable; your stock system is untouched.");
        } else if constexpr (std::is_same_v<T, steps::VerifyInstalledAndroid>) {
          // Stricter than `by_marker`: the status must be zero and the marker must fill a whole
          // line, so a marker inside a longer line does not pass.
          if (output.exit_status == 0 &&
              core::has_whole_line(output.stdout_text, kAndroidInstallVerifiedMarker)) {
            return std::string("installed host and runtime match the signed release");
          }
          return Error("slot " + slot_letter(s.slot) +
                       " or its Android runtime does not exactly match the signed release; no "
                       "boot state changed");
        } else {
          // Reached by the kinds that have no branch above. They get an error rather than a pass,
          // so a step sent here by mistake cannot succeed.
          return Error("no script outcome for " + step.title());
        }
      },
      step.value);
}

}  // namespace vd::runtime

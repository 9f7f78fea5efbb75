/*
 * Turns the facts gathered from a tablet and a list of releases into an ordered preflight report,
 * decides from that report whether an install may proceed, and renders it as JSON. The gates are
 * small functions that read the facts, and for two of them the release data as well, and return a
 * finished check by value; they share no state and do not call one another. The evaluator matches
 * releases first, because that result feeds one gate and decides whether two others run at all.
 * The install decision then looks only at the release id, statuses and remedies in the report, so
 * how a gate builds its remedy matters as much as its verdict.
 */
#include "plans/preflight.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "facts/device_identity.hpp"
#include "facts/runtime_commands.hpp"

namespace vd::core {

namespace {

std::string slot_string(Slot slot) { return std::string(slot_text(slot)); }
std::string number(std::uint64_t value) { return std::to_string(value); }
std::string boolean(bool value) { return value ? "true" : "false"; }
// Decimal gigabytes, rounded down: 12'999'999'999 bytes gives "12". Use it for text only;
// home_space compares the raw byte counts.
std::string whole_gigabytes(std::uint64_t bytes) { return number(bytes / 1'000'000'000); }

// The separator goes in front of every item but the first, so an empty list gives an empty string
// and a single item gets no comma.
std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}
// The temporary views point into the caller's strings, which outlive this call, and the returned
// string owns its own copy.
std::string join(const std::vector<std::string>& items) {
  return join(std::vector<std::string_view>(items.begin(), items.end()));
}

// Covers the range only, for example 3'500'000'000 is accepted and 3'499'999'999 is not. The
// callers test separately that both slots have the same size.
bool root_size_accepted(std::uint64_t bytes) {
  return bytes >= kMinRootBytes && bytes <= kMaxRootBytes;
}

// Slot is treated as two-valued here and in root_mounted: whatever is not A reads the B field.
std::uint32_t error_counter(const DeviceFacts& f, Slot slot) {
  return slot == Slot::A ? f.root_a_errors : f.root_b_errors;
}
bool root_mounted(const DeviceFacts& f, Slot slot) {
  return slot == Slot::A ? f.root_a_mounted : f.root_b_mounted;
}

PreflightCheck pass(std::string id, std::string title, std::string detail) {
  return {std::move(id), std::move(title), CheckStatus::Pass, std::move(detail), std::nullopt};
}
// The remedy is a required argument because install_allowed refuses a blocked check that has none.
PreflightCheck blocked(std::string id, std::string title, std::string detail, Remedy remedy) {
  return {std::move(id), std::move(title), CheckStatus::Blocked, std::move(detail),
          std::move(remedy)};
}
Remedy manual(std::string instructions) { return remedies::Manual{std::move(instructions)}; }
Remedy impossible(std::string reason) { return remedies::Impossible{std::move(reason)}; }
// An automatic remedy is the one kind that lets a blocked check through install_allowed. Use it in
// a gate only when the plan's stock-preparation step really clears that condition.
Remedy automatic(std::string label) {
  return remedies::Automatic{RemedyAction::PrepareStock, std::move(label)};
}

PreflightCheck device_model(const DeviceFacts& f) {
  auto family = device_family(f);
  if (family) {
    // Any family other than "ferrari" takes the second name, so supporting a third family needs
    // its own case here.
    std::string name = *family == "ferrari" ? "reMarkable Paper Pro" : "reMarkable Paper Pro Move";
    return pass("device_model", name + " detected", f.model + " (" + f.compatible + ")");
  }
  return blocked("device_model", "Unsupported device",
                 "Found '" + f.model +
                     "'. This installer supports the reMarkable Paper Pro and Paper Pro Move.",
                 impossible("No Android payload targets this reMarkable hardware."));
}

// Later gates call the running slot the stock slot without looking at android_running themselves.
// They still run when this one blocks, so this check is what makes their wording hold.
PreflightCheck stock_running(const DeviceFacts& f) {
  if (!f.android_running) {
    return pass("stock_running", "Running the stock system",
                "Stock " + f.os_version + " on slot " + slot_string(f.running_slot));
  }
  return blocked("stock_running", "Android is already running",
                 "The inactive slot holds your stock system, which must stay as the way back. "
                 "Reboot into stock first.",
                 manual("Switch to the reMarkable session, then use the documented stock-recovery "
                        "path before running this installer again."));
}

PreflightCheck developer_mode(const DeviceFacts& f) {
  if (f.secure_boot_unlocked) {
    return pass("developer_mode", "Developer mode is on", "Secure boot reports unlocked.");
  }
  return blocked("developer_mode", "Developer mode is off",
                 "The tablet will not accept a third-party system while it is locked.",
                 manual("On the tablet: Settings > General > Software > Advanced > Developer "
                        "mode. WARNING: turning developer mode on erases all user data on the "
                        "tablet. Back up your notebooks first."));
}

// Sorts the two updater values into three outcomes: 0/0 passes, 1/0 is blocked but can be cleared
// by stock preparation, and any other pair is blocked for good. With swu_status=1 and
// swu_applied=1, for example, neither test below matches and the last return applies.
PreflightCheck no_pending_update(const DeviceFacts& f) {
  const std::string state =
      "swu_status=" + number(f.swu_status) + " swu_applied=" + number(f.swu_applied);
  if (f.swu_status == 0 && f.swu_applied == 0) {
    return pass("no_pending_update", "No update is waiting", "No stock update is staged.");
  }
  // Both values are tested so that only the plain pending state gets the automatic remedy, which
  // install_allowed accepts.
  if (f.swu_status == 1 && f.swu_applied == 0) {
    return blocked(
        "no_pending_update", "A stock update is waiting to install",
        state + ". The next reboot would switch slots and overwrite whatever we install.",
        automatic("Cancel it inside the confirmed stock-preparation transaction"));
  }
  return blocked("no_pending_update", "Unsupported stock update state",
                 state +
                     "; the installer only knows how to handle idle or pending-reboot with "
                     "swu_applied=0.",
                 impossible("Return the tablet to a clean, fully booted stock state before "
                            "retrying."));
}

// The running and the selected slot can differ after an unfinished switch, and then "inactive" no
// longer means "not booted next". The remedy is manual, so the install stays refused until the two
// agree.
PreflightCheck selector_aligned(const DeviceFacts& f) {
  if (f.selected_slot == f.running_slot) {
    return pass("selector_aligned", "Boot selector is consistent",
                "Next boot uses slot " + slot_string(f.selected_slot) + ", the one running now.");
  }
  return blocked("selector_aligned", "Boot selector points elsewhere",
                 "Running slot " + slot_string(f.running_slot) + " but slot " +
                     slot_string(f.selected_slot) +
                     " is selected for next boot; an earlier switch did not finish.",
                 manual("Stop here. Treat the selector as uncertain and use the documented "
                        "stock/recovery inspection path before retrying."));
}

// Reads the counter of the slot that is not running. With slot A running and counters A=0, B=2,
// this gate warns and stock_error_counter passes; with A=2, B=0 this gate passes and the other one
// blocks.
PreflightCheck target_error_counter(const DeviceFacts& f) {
  const Slot inactive = other_slot(f.running_slot);
  const std::uint32_t n = error_counter(f, inactive);
  if (n == 0) {
    return pass("target_error_counter", "Target slot has a clean boot record",
                "Slot " + slot_string(inactive) + " failure counter is 0.");
  }
  // Built by hand because neither helper produces a warning. Warn does not stop install_allowed,
  // and it carries no remedy.
  return {"target_error_counter", "Target slot has recorded boot failures", CheckStatus::Warn,
          "Slot " + slot_string(inactive) + " failure counter is " + number(n) +
              ". The rollback-protected boot transaction arms a single first-boot attempt; "
              "Android clears the counter only after it proves healthy.",
          std::nullopt};
}

// Unlike on the target slot, a nonzero count here blocks, since the running stock system is the
// one to fall back on.
PreflightCheck stock_error_counter(const DeviceFacts& f) {
  const std::uint32_t n = error_counter(f, f.running_slot);
  const std::string slot = slot_string(f.running_slot);
  if (n == 0) {
    return pass("stock_error_counter", "Running stock slot is healthy",
                "Slot " + slot + " failure counter is 0.");
  }
  return blocked("stock_error_counter", "Running stock slot is not acknowledged healthy",
                 "Slot " + slot + " failure counter is " + number(n) + ".",
                 manual("Restart stock normally and let it complete boot before re-running the "
                        "checks."));
}

PreflightCheck battery(const DeviceFacts& f) {
  const std::string percent = number(f.battery_percent) + "%";
  // Either condition is enough: 50% without a charger passes, 49% without one blocks, and 5% while
  // charging passes.
  if (f.battery_percent >= kBatteryFloorPercent || f.battery_charging) {
    return pass("battery", "Battery is sufficient",
                f.battery_charging ? percent + ", charging" : percent);
  }
  return blocked("battery", "Battery too low to flash safely",
                 percent + " and not charging; " + number(kBatteryFloorPercent) +
                     "% or a charger is required.",
                 manual("Leave the tablet plugged in for a few minutes, then re-run the checks."));
}

PreflightCheck boot_flow(const DeviceFacts& f) {
  // The comparison is exact and case-sensitive, so an unknown or missing flow name is blocked
  // rather than assumed normal.
  if (f.boot_flow == "regular")
    return pass("boot_flow", "Normal boot mode", "Boot flow is regular.");
  return blocked("boot_flow", "Unusual boot mode",
                 "Boot flow reports '" + f.boot_flow + "' rather than 'regular'.",
                 manual("Boot stock normally and re-run the checks. Do not install from a "
                        "recovery or special boot flow."));
}

// Tests the mount flag alone. Whether root_source is the partition expected for the running slot
// is left to root_identity.
PreflightCheck root_read_only(const DeviceFacts& f) {
  if (f.root_read_only) return pass("root_read_only", "Stock root is read-only", f.root_source);
  return blocked("root_read_only", "Stock root is writable",
                 f.root_source +
                     " is not mounted read-only, so its block backup may be "
                     "inconsistent.",
                 manual("Restart into an untouched stock boot and re-run the checks."));
}

PreflightCheck root_identity(const DeviceFacts& f) {
  const Slot inactive = other_slot(f.running_slot);
  // The expected path is derived from the eMMC device and the running slot, then compared as text.
  // Another path that leads to the same partition would therefore be refused.
  const std::string expected = root_partition_path(f.mmc_device, f.running_slot);
  const bool mounted = root_mounted(f, inactive);
  if (f.root_source == expected && !mounted) {
    return pass("root_identity", "Root slots are safely identified",
                "Running " + f.root_source + "; inactive " +
                    root_partition_path(f.mmc_device, inactive) + " is unmounted.");
  }
  // The detail shows the actual source, the expected source and the mount state together, so a
  // reader can tell which of the two conditions failed.
  return blocked("root_identity", "Root device or mount state is unsafe",
                 "running source=" + f.root_source + ", expected=" + expected +
                     ", inactive mounted=" + boolean(mounted),
                 impossible("The installer will never write while the live root identity is "
                            "ambiguous or the inactive root is mounted."));
}

PreflightCheck root_layout(const DeviceFacts& f) {
  const std::uint64_t s = root_bytes(f, f.running_slot);
  // Once the sizes are equal, one range test covers both. Two roots of 4'000'000'000 bytes pass;
  // 4'000'000'000 against 4'100'000'000 blocks although both are in range, and two of
  // 5'000'000'000 block although they are equal.
  if (s == root_bytes(f, other_slot(f.running_slot)) && root_size_accepted(s)) {
    return pass("root_layout", "Stock A/B root layout verified", number(s) + " bytes per root.");
  }
  return blocked(
      "root_layout", "Unexpected root partition layout",
      "root A=" + number(f.root_a_bytes) + " bytes, root B=" + number(f.root_b_bytes) + " bytes",
      impossible("This installer supports only the verified equal A/B root "
                 "partitions."));
}

// The same hash is later copied into a prepared plan and compared to recognise the tablet. Its
// form is checked here because two devices reporting the same malformed value would compare equal
// there.
PreflightCheck device_identity(const DeviceFacts& f) {
  if (is_lower_hex_sha256(f.serial_hash)) {
    // Shows just the first ten characters, enough to tell tablets apart by eye without printing
    // the full hash.
    return pass("device_identity", "Physical device identity captured",
                "eMMC CID hash " + f.serial_hash.substr(0, 10) + "\u2026");
  }
  return blocked("device_identity", "Physical device identity is invalid",
                 "The eMMC CID could not be bound to this plan.",
                 impossible("Repeat from a clean stock boot; do not bypass device binding."));
}

PreflightCheck runtime_commands(const DeviceFacts& f) {
  // The names keep the order of the audit table, so the message reads the same whatever order the
  // tablet listed its commands in.
  auto missing = missing_runtime_commands(f);
  if (missing.empty()) {
    return pass("runtime_commands", "Required stock tools are available",
                "All audited preparation and runtime commands were found.");
  }
  return blocked("runtime_commands", "Stock tools are missing", "Missing: " + join(missing),
                 impossible("The running stock root is not a reviewed installer baseline."));
}

// Maps the release match to a verdict. Ready is the one kind that passes; the others are blocked
// with remedies that install_allowed does not accept, so stock preparation alone cannot get past
// this gate.
PreflightCheck base_version(const DeviceFacts& f, const ReleaseMatch& m) {
  const std::string id = "base_version";
  switch (m.kind) {
    case ReleaseMatch::Kind::Ready:
      return pass(id, "A matching Android image is published",
                  "Release " + m.release_id + " is built for stock " + f.os_version + ".");
    // The remedy carries both versions as data, so that a consumer of the JSON can use them
    // without parsing the detail text.
    case ReleaseMatch::Kind::UpdateStockFirst:
      return blocked(id, "Your stock version has no matching image",
                     "This tablet runs stock " + m.device_os +
                         "; the published Android image is built on stock " + m.needed_os +
                         ". Android inherits the stock display driver, so the versions must "
                         "match. The tablet must offer exactly " +
                         m.needed_os + "; this installer only re-enables updates.",
                     remedies::UpdateStock{m.device_os, m.needed_os});
    case ReleaseMatch::Kind::UnsupportedStock:
      return blocked(id, "No compatible stock upgrade is available in this catalog",
                     "This tablet runs stock " + m.device_os +
                         ". Published Android images require stock " + join(m.available_os) + ".",
                     impossible("The stock updater cannot install an older version. No update "
                                "is suggested if the current version is unrecognized. This "
                                "installer cannot downgrade or reinstall stock. Wait for an "
                                "Android release matching your current stock OS."));
    // The stock version agrees here but the kernel or Quill library does not, so a version
    // comparison alone would have let this release through.
    case ReleaseMatch::Kind::IncompatibleAbi:
      return blocked(id, "Stock display ABI does not match the release",
                     "Release " + m.release_id + " names stock " + m.device_os +
                         ", but the exact kernel or Quill library differs.",
                     impossible("Use a release that pins this exact OS/kernel/Quill combination; "
                                "do not install by version number alone."));
    // Leaves the switch for the shared return below. A kind added without its own case would also
    // end up there, and so be blocked rather than passed.
    case ReleaseMatch::Kind::NoRelease:
      break;
  }
  return blocked(id, "No Android image is published for this device",
                 "Nothing in the release index applies to stock " + m.device_os + ".",
                 impossible("Wait for a release that names this device and stock version."));
}

PreflightCheck home_space(const DeviceFacts& f, const Release& r,
                          const ReleaseMatchFacts& match_facts) {
  // The need depends on the chosen release as well as on the tablet, which is why this gate runs
  // only with an exact release.
  const std::uint64_t need = required_home_bytes(r, match_facts);
  const std::uint64_t free = f.home_free_bytes;
  // Compares bytes, and having exactly the needed amount passes: with 12'000'000'000 needed,
  // 12'000'000'000 free is enough and 11'999'999'999 is not.
  if (free < need) {
    return blocked("home_space", "Not enough free storage",
                   whole_gigabytes(free) + " GB free, " + whole_gigabytes(need) +
                       " GB needed for the Android runtime files.",
                   manual("Remove some documents from the tablet, or sync and delete large PDFs, "
                          "then re-run the checks."));
  }
  // Channel and size must both match the release before the earlier data is called reusable. This
  // flag changes the message only; the verdict was settled above.
  const bool reusable = f.reusable_android_data_channel == r.runtime_channel &&
                        f.reusable_android_data_bytes == r.data_bytes;
  return pass("home_space", "Enough free storage",
              reusable ? whole_gigabytes(free) +
                             " GB free; Android app data from an earlier installation will be "
                             "checked, repaired if needed, and kept."
                       : whole_gigabytes(free) + " GB free.");
}

// Applies the same test as root_layout, but words the result by target and running slot. Keep the
// two conditions in step, or one report could pass and block the same layout.
PreflightCheck slot_layout(const DeviceFacts& f) {
  const Slot inactive = other_slot(f.running_slot);
  const std::uint64_t t = root_bytes(f, inactive);
  const std::uint64_t s = root_bytes(f, f.running_slot);
  if (t == s && root_size_accepted(t)) {
    return pass("slot_layout", "Target slot matches the running one",
                "Slot " + slot_string(inactive) + " holds " + number(t) +
                    " bytes, the same as the running slot.");
  }
  return blocked("slot_layout", "The two system slots are not an interchangeable pair",
                 "Slot " + slot_string(inactive) + " is " + number(t) +
                     " bytes; the running slot " + slot_string(f.running_slot) + " is " +
                     number(s) + ".",
                 impossible("The partition layout does not match what this release was built "
                            "for."));
}

PreflightCheck stock_prepared(const DeviceFacts& f) {
  // One missing guard is enough to need preparation. Xovi counts only when its autostart is
  // present without the kill switch; when autostart is absent, the kill switch does not matter.
  // With updates off, the updater masked, autostart present and no kill switch, the result is
  // true.
  const bool needs_preparation = f.auto_update_enabled ||
                                 (f.xovi_autostart_present && !f.xovi_kill_switch) ||
                                 !f.updater_runtime_masked;
  if (needs_preparation) {
    // Blocked here does not refuse the install: the automatic remedy tells install_allowed that
    // the plan itself will put the guards in place.
    return blocked("stock_prepared", "Stock update guards need preparation",
                   "Before any system write, the confirmed plan will disable automatic updates, "
                   "inhibit Xovi autostart, and runtime-mask the stock updater.",
                   automatic("Run the audited stock-preparation transaction after final "
                             "confirmation"));
  }
  return pass("stock_prepared", "Stock update guards are already active",
              "Automatic updates are off, Xovi is inhibited when present, and update services are "
              "runtime-masked.");
}

}  // namespace

std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    // Shares the return after the switch, so a value outside the enum would read as "blocked" and
    // never as "pass".
    case CheckStatus::Blocked:
      break;
  }
  return "blocked";
}

// Walks the audit table rather than the tablet's list, so extra or repeated commands on the tablet
// have no effect, and an empty list reports the whole table as missing. The returned views refer
// to the table's names, not to the facts.
std::vector<std::string_view> missing_runtime_commands(const DeviceFacts& facts) {
  std::vector<std::string_view> missing;
  for (std::string_view name : AUDITED_RUNTIME_COMMANDS) {
    if (std::find(facts.runtime_commands.begin(), facts.runtime_commands.end(), name) ==
        facts.runtime_commands.end()) {
      missing.push_back(name);
    }
  }
  return missing;
}

PreflightReport evaluate_preflight_checks(const DeviceFacts& facts,
                                          const std::vector<Release>& releases) {
  // Derived once and handed to both lookups and to home_space, so they all judge the same view of
  // the tablet.
  const ReleaseMatchFacts match_facts = release_match_facts(facts);
  const ReleaseMatch match = match_release(releases, match_facts);
  // Null when no release fits exactly. The pointer is used only inside this function; the report
  // keeps a copy of the id, so it does not depend on the caller's list.
  const Release* exact = find_exact_release(releases, match_facts);

  PreflightReport report;
  auto& c = report.checks;
  // Gates are not cut short by an earlier block, so the user sees every problem in one run. The
  // order of these calls is the order of the checks in the report and its JSON.
  c.push_back(device_model(facts));
  c.push_back(stock_running(facts));
  c.push_back(developer_mode(facts));
  c.push_back(no_pending_update(facts));
  c.push_back(selector_aligned(facts));
  c.push_back(target_error_counter(facts));
  c.push_back(stock_error_counter(facts));
  c.push_back(battery(facts));
  c.push_back(boot_flow(facts));
  c.push_back(root_read_only(facts));
  c.push_back(root_identity(facts));
  c.push_back(root_layout(facts));
  c.push_back(device_identity(facts));
  c.push_back(runtime_commands(facts));
  c.push_back(base_version(facts, match));
  // Storage needs can only be worked out for a known release, so without one these two entries are
  // left out rather than shown as blocked. stock_prepared stays last either way.
  if (exact) {
    c.push_back(home_space(facts, *exact, match_facts));
    c.push_back(slot_layout(facts));
  }
  c.push_back(stock_prepared(facts));
  if (exact) report.release_id = exact->id;
  // Stored even when nothing matched, so the report can still say why there is no release id.
  report.base = match;
  return report;
}

bool install_allowed(const PreflightReport& report) {
  // Without an exact release the storage gate never ran, so the remaining checks could not justify
  // an install.
  if (!report.release_id) return false;
  // Warnings pass, and so do blocks with an automatic remedy. If just no_pending_update (1/0) and
  // stock_prepared are blocked, the result is true; add a battery at 40% without a charger, whose
  // remedy is manual, and it becomes false.
  return std::all_of(report.checks.begin(), report.checks.end(), [](const PreflightCheck& check) {
    return check.status != CheckStatus::Blocked ||
           (check.remedy && std::holds_alternative<remedies::Automatic>(*check.remedy));
  });
}

// The "kind" text tells a reader which other keys to expect, and the keys are added in the order
// they should appear.
json::Ordered remedy_json(const Remedy& remedy) {
  json::Ordered out = json::Ordered::object();
  if (auto* r = std::get_if<remedies::Automatic>(&remedy)) {
    out["kind"] = "automatic";
    // A fixed string is enough while RemedyAction has a single value; a second action would need a
    // mapping from r->action here.
    out["action"] = "prepare_stock";
    out["label"] = r->label;
  } else if (auto* m = std::get_if<remedies::Manual>(&remedy)) {
    out["kind"] = "manual";
    out["instructions"] = m->instructions;
  } else if (auto* u = std::get_if<remedies::UpdateStock>(&remedy)) {
    out["kind"] = "update_stock";
    out["device_os"] = u->device_os;
    out["needed_os"] = u->needed_os;
  } else {
    out["kind"] = "impossible";
    // std::get throws if the variant holds something else, so a new remedy type needs its own
    // branch above.
    out["reason"] = std::get<remedies::Impossible>(remedy).reason;
  }
  return out;
}

json::Ordered preflight_check_json(const PreflightCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["id"] = check.id;
  out["title"] = check.title;
  // Goes through check_status_name so that the JSON and other callers use the same three words.
  out["status"] = std::string(check_status_name(check.status));
  out["detail"] = check.detail;
  if (check.remedy) out["remedy"] = remedy_json(*check.remedy);
  return out;
}

json::Ordered preflight_report_json(const PreflightReport& report) {
  json::Ordered out = json::Ordered::object();
  json::Ordered checks = json::Ordered::array();
  for (const auto& check : report.checks) checks.push_back(preflight_check_json(check));
  out["checks"] = std::move(checks);
  if (report.release_id) out["release_id"] = *report.release_id;
  // Written whether or not there is a release id, unlike the key above.
  out["base"] = release_match_to_json(report.base);
  return out;
}

}  // namespace vd::core

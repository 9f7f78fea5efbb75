#pragma once

// The eighteen preflight gates: whether the connected tablet may receive an Android installation.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "catalog/matching.hpp"
#include "catalog/release_index.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

enum class CheckStatus { Pass, Warn, Blocked };

// "pass", "warn" or "blocked".
std::string_view check_status_name(CheckStatus status);

// What the plan's stock-preparation step can do by itself; written "prepare_stock".
enum class RemedyAction { PrepareStock };

namespace remedies {
// The plan's own stock-preparation step removes the blocker.
struct Automatic {
  RemedyAction action = RemedyAction::PrepareStock;
  std::string label;
  bool operator==(const Automatic&) const = default;
};
// The user must act.
struct Manual {
  std::string instructions;
  bool operator==(const Manual&) const = default;
};
// The tablet must first be updated to the release's stock version.
struct UpdateStock {
  std::string device_os;
  std::string needed_os;
  bool operator==(const UpdateStock&) const = default;
};
// Nothing the user can do in this program removes the blocker.
struct Impossible {
  std::string reason;
  bool operator==(const Impossible&) const = default;
};
}  // namespace remedies

using Remedy = std::variant<remedies::Automatic, remedies::Manual, remedies::UpdateStock,
                            remedies::Impossible>;

struct PreflightCheck {
  std::string id;
  std::string title;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;
  std::optional<Remedy> remedy;  // never on a passing check or the warning
  bool operator==(const PreflightCheck&) const = default;
};

struct PreflightReport {
  std::vector<PreflightCheck> checks;     // in gate order: 16, or 18 with an exact release
  std::optional<std::string> release_id;  // the exact release for this tablet
  ReleaseMatch base;
  bool operator==(const PreflightReport&) const = default;
};

// A battery at this percentage or above passes without a charger; shared with the boot plan.
inline constexpr std::uint32_t kBatteryFloorPercent = 50;
// Root partition sizes the installer accepts, both ends included.
inline constexpr std::uint64_t kMinRootBytes = 3'500'000'000;
inline constexpr std::uint64_t kMaxRootBytes = 4'500'000'000;

PreflightReport evaluate_preflight_checks(const DeviceFacts& facts,
                                          const std::vector<Release>& releases);

// True when the report names an exact release and every blocked check carries an automatic
// remedy.
bool install_allowed(const PreflightReport& report);

// The audited commands the facts do not list (exact, case-sensitive names), in audit order.
std::vector<std::string_view> missing_runtime_commands(const DeviceFacts& facts);

// JSON forms with keys in their record order; absent optional keys are left out.
json::Ordered remedy_json(const Remedy& remedy);
json::Ordered preflight_check_json(const PreflightCheck& check);
json::Ordered preflight_report_json(const PreflightReport& report);

}  // namespace vd::core

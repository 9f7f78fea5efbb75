#pragma once

// How the step executor reads the outcome of the stock preparation, baseline, filesystem,
// composition and verification scripts: the text shown while each runs, the marker that passes
// it, its closing detail and the sentence of a failure.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "device/command_output.hpp"
#include "plans/operation_plan.hpp"

namespace vd::runtime {

inline constexpr std::string_view kPrepareStockReadyMarker = "VDPREPARE_STOCK_READY";
inline constexpr std::string_view kBaseVerifiedMarker = "VDINSTALLER_BASE_VERIFIED";
inline constexpr std::string_view kFilesystemNormalizedMarker = "VDINSTALLER_FILESYSTEM_NORMALIZED";
inline constexpr std::string_view kFilesystemVerifiedMarker = "VDINSTALLER_FILESYSTEM_VERIFIED";
inline constexpr std::string_view kRootComposedMarker = "VDINSTALLER_ROOT_COMPOSED";
inline constexpr std::string_view kRootVerifiedMarker = "VDINSTALLER_ROOT_VERIFIED";
inline constexpr std::string_view kAndroidInstallVerifiedMarker =
    "VDINSTALLER_ANDROID_INSTALL_VERIFIED";

// The progress text while the step's script runs, such as "inspecting slot b"; none for the kinds
// without one.
std::optional<std::string> script_progress_text(const core::Step& step);

// The step's closing detail when its output passes, else the error the step fails with. Only the
// kinds of these scripts are judged here; another kind is an error.
Result<std::string> judge_script_outcome(const core::Step& step, const CommandOutput& output);

}  // namespace vd::runtime

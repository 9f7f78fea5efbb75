/*
 * Cuts a stream of bytes into lines and turns each line that carries a known stage name into a
 * readable activity text. parse_stage_line keeps the unfinished line in the caller's
 * StageLineParser, so a line may be spread over several chunks, and each stream needs a parser of
 * its own. At a line feed it hands the line to stage_activity, which picks a table by the line's
 * prefix and looks up the rest. Lines that match nothing are dropped without an error.
 */
#include "device/stage_lines.hpp"

#include <array>
#include <utility>

namespace vd::runtime {

namespace {

using Stage = std::pair<std::string_view, std::string_view>;

constexpr std::array<Stage, 17> kStockStages{{
    {"boot_state", "Checking the stock slot and update state"},
    {"required_commands", "Checking the tablet's system tools"},
    {"backup_stock_settings", "Preserving the original stock settings"},
    {"stop_stock_ui", "Waiting for the stock interface to stop"},
    {"disable_automatic_updates", "Saving the automatic-update setting"},
    {"inhibit_xovi", "Disabling Xovi autostart for this boot"},
    {"reset_pending_update", "Asking the updater to clear its pending restart"},
    {"verify_idle_boot_state", "Verifying that no stock update is pending"},
    {"reuse_idle_updater", "Keeping the already-blocked updater stopped"},
    {"restart_update_manager", "Waiting for the update manager to restart"},
    {"reset_update_manager", "Waiting for the update manager to reset its status"},
    {"verify_update_manager_idle", "Checking that the update manager is idle"},
    {"mask_updater_services", "Blocking stock updater services"},
    {"stop_updater_services", "Waiting for stock updater services to stop"},
    {"restore_stock_ui", "Waiting for the stock interface to return"},
    {"verify_runtime_masks", "Verifying the stock update guards"},
    {"sync_stock_settings", "Flushing stock settings to storage"},
}};

constexpr std::array<Stage, 10> kInstallerStages{{
    {"verify_mount", "Opening the Android slot read-only"},
    {"verify_host", "Checking installed system files against the signed build"},
    {"verify_mapping", "Checking the slot mapping and Android services"},
    {"verify_rootfs", "Reading and hashing the installed Android system image"},
    {"verify_overlay", "Reading and hashing the installed Android overlay"},
    {"verify_data", "Checking the existing Android data image"},
    {"verify_slot_tool", "Verifying the boot tool and staging it in memory"},
    {"verify_unmount", "Closing the verified Android slot"},
    {"boot_stop_stock_ui", "Stopping the stock interface before restart"},
    {"boot_select_slot", "Selecting the verified Android slot"},
}};

constexpr std::string_view kStockPrefix = "VDPREPARE_STOCK_STAGE=";
constexpr std::string_view kInstallerPrefix = "VDINSTALLER_STAGE=";

// Compares the whole name, case included. The answer views a string literal, so it stays valid
// after the parser has cleared the line it was looked up from.
template <std::size_t N>
std::string_view look_up(const std::array<Stage, N>& table, std::string_view name) {
  for (const auto& [stage, activity] : table) {
    if (stage == name) return activity;
  }
  return {};
}

// Takes the sequence length, the first payload bits and the smallest allowed code point from the
// lead byte, then shifts in six bits per continuation byte. C3 A9 gives 3, then 3 << 6 | 0x29 =
// 0xE9.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // `minimum` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and
    // values above 0x10FFFF are refused too.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string_view stage_activity(std::string_view line) {
  // One malformed byte anywhere discards the whole line, even if its prefix is right.
  if (!valid_utf8(line)) return {};
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() >= kStockPrefix.size() && line.substr(0, kStockPrefix.size()) == kStockPrefix) {
    // An unknown name after this prefix answers empty at once; the installer table is not tried
    // for it.
    return look_up(kStockStages, line.substr(kStockPrefix.size()));
  }
  if (line.size() >= kInstallerPrefix.size() &&
      line.substr(0, kInstallerPrefix.size()) == kInstallerPrefix) {
    return look_up(kInstallerStages, line.substr(kInstallerPrefix.size()));
  }
  return {};
}

void parse_stage_line(StageLineParser& parser, std::string_view chunk,
                      const StageObserver& observer) {
  for (char byte : chunk) {
    if (byte != '\n') {
      if (parser.overflow) continue;
      // A line may hold exactly 128 bytes, a carriage return included. The 129th drops what was
      // gathered, and the flag then skips everything up to the next line feed, which bounds the
      // memory used.
      if (parser.line.size() >= kStageLineLimit) {
        parser.line.clear();
        parser.overflow = true;
        continue;
      }
      parser.line.push_back(byte);
      continue;
    }
    // Only a line feed completes a line, so a last line without one is never reported. An overlong
    // line is passed over, and the reset below lets the next line start afresh.
    if (!parser.overflow) {
      std::string_view activity = stage_activity(parser.line);
      if (!activity.empty() && observer) observer(activity);
    }
    parser.line.clear();
    parser.overflow = false;
  }
}

}  // namespace vd::runtime

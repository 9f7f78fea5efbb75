#pragma once

// The compiled application configuration: identity, window "main", the page and its access list.

#include <array>
#include <string_view>

#include "shell/framework.hpp"

namespace vd::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kApplicationIdentifier = "org.example.verdane.installer";

// The page's 23 commands.
inline constexpr std::array<std::string_view, 23> kCommandNames = {
    "build_boot_plan",
    "build_install_plan",
    "build_recovery_plan",
    "build_update_plan",
    "connect",
    "current_progress",
    "export_diagnostic_log",
    "forget_tablet_host_key",
    "host_power_environment",
    "installer_build_identity",
    "load_releases",
    "open_active_log",
    "open_corresponding_source",
    "open_project_link",
    "pending_recovery",
    "pick_backup_dir",
    "pick_restore_set",
    "preflight",
    "recovery_review_status",
    "refresh_facts",
    "report_progress_listener_failure",
    "restart_stock_for_recovery",
    "run_plan",
};

shell::WindowConfig main_window_config();
// Every command allowed for window "main", and listening to events.
shell::AccessList installer_access_list();
shell::AppConfig installer_app_config();

// The embedded page (generated at build time).
shell::AssetTable page_assets();

}  // namespace vd::app

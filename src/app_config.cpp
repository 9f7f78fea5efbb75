/*
 * Assembles the configuration from which the shell starts the program. The window settings and the
 * access list are built separately and joined with the embedded page in one value. Both take the
 * window's label from the same constant, so the grants apply to the window that is created.
 */
#include "app_config.hpp"

#include <vector>

namespace vd::app {

shell::WindowConfig main_window_config() {
  shell::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.title = "Verdane - Installer - Unofficial";
  window.width = 1080;
  window.height = 820;
  window.min_width = 900;
  window.min_height = 640;
  window.centred = true;
  window.resizable = true;
  window.start_path = "index.html";
  return window;
}

shell::AccessList installer_access_list() {
  auto manifest = shell::command_permission_manifest(kCommandNames);
  std::vector<std::string> granted;
  for (const auto& permission : manifest) {
    if (permission.allow) granted.push_back(permission.identifier);
  }
  // The views point into the strings of `granted`, so it must not grow or go away until the list
  // is resolved.
  std::vector<std::string_view> views(granted.begin(), granted.end());
  return shell::AccessList::resolve(manifest, views, kMainWindow, true);
}

shell::AppConfig installer_app_config() {
  shell::AppConfig config;
  config.product_name = "Verdane";
  config.version = "0.1.0";
  config.identifier = std::string(kApplicationIdentifier);
  config.windows = {main_window_config()};
  config.assets = page_assets();
  config.access = installer_access_list();
  config.icon_asset = "app-icon";
  return config;
}

}  // namespace vd::app

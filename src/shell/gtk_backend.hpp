#pragma once

// The GTK 3 + WebKitGTK 4.1 window system. The page is served from the "verdane" scheme, which is
// registered as secure; page calls arrive through the script message handler "verdane" with reply.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <thread>

#include "shell/framework.hpp"

namespace vd::shell {

inline constexpr std::string_view kPageScheme = "verdane";
inline constexpr std::string_view kPageOrigin = "verdane://localhost";
inline constexpr std::string_view kMessageHandlerName = "verdane";

class GtkDialogs;
class GtkOpener;

// How the installer's views render: in software, off the GL and DMA-buffer paths, with the page's
// font configuration (page_fonts.hpp). The first call goes before GTK starts; values the user set
// in the environment still win. The context is set up before its web process starts.
void prepare_rendering_environment();
void apply_rendering_context(WebKitWebContext* context);
void apply_rendering_settings(WebKitSettings* settings);

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Outcome run(App& app, const std::function<Status()>& setup) override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;
  void evaluate_script(const std::string& window, const std::string& script) override;
  Status close_window(const std::string& window) override;
  bool has_window(const std::string& window) const override;
  Result<std::filesystem::path> user_data_dir() const override;
  Dialogs& dialogs() override;
  Opener& opener() override;

  // UI thread only; null when the window does not exist.
  GtkWindow* window_widget(const std::string& window) const;
  WebKitWebView* web_view(const std::string& window) const;
  // Writes what the page shows as a PNG file.
  void snapshot_png(const std::string& window, std::filesystem::path path,
                    std::function<void(Status)> done);

  struct Window;
  // Hands one page message to the framework; UI thread only.
  void run_message(const std::string& window, bool local, const std::string& message,
                   Responder responder);

 private:
  App* app_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::unique_ptr<GtkDialogs> dialogs_;
  std::unique_ptr<GtkOpener> opener_;
  friend class GtkDialogs;
};

}  // namespace vd::shell

#pragma once

// Our desktop framework: one configured window showing the embedded page, named commands from the
// page filtered by the access list, events pushed to the page, refusable close requests, one
// managed state, native dialogs and the system opener. A backend (GTK/WebKitGTK, headless for
// tests, or a WebView2 one on Windows) supplies the window system; only its UI thread touches it.

#include <any>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace vd::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0, height = 0;  // inner size at creation, logical pixels
  int min_width = 0, min_height = 0;
  bool centred = true;
  bool resizable = true;
  std::string start_path = "index.html";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user application-data folder
  std::vector<WindowConfig> windows;
  AssetTable assets;
  AccessList access{{}};
  std::string icon_asset;  // asset path of the window icon; empty for none
};

// The one answer of one page call. Copies share it; only the first answer counts, and a call that
// is dropped without an answer is failed, so the page's promise always settles.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string json_or_text)>;
  Responder(std::string command, Deliver deliver);

  void resolve(const json::Ordered& value) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;
  json::Ordered args;  // always an object
  std::string window;
  Responder responder;
};

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
  std::string window;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string accept_label;
  std::string decline_label;
  bool warning = true;
};

struct SaveDialog {
  std::string title;
  std::string suggested_name;
  std::string filter_name;  // empty for no filter
  std::vector<std::string> filter_extensions;
};

// Shown on the UI thread without blocking it; each answer arrives once on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // true: accepted, false: declined, nothing: the dialog went away without an answer.
  virtual void show_message(const MessageDialog& dialog,
                            std::function<void(std::optional<bool>)> answer) = 0;
  // A chosen path, or nothing when cancelled.
  virtual void pick_folder(
      const std::string& title,
      std::function<void(Result<std::optional<std::filesystem::path>>)> answer) = 0;
  virtual void save_file(
      const SaveDialog& dialog,
      std::function<void(Result<std::optional<std::filesystem::path>>)> answer) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

class App;

// What a window system provides. `run` creates the configured windows, calls `setup` once on the UI
// thread, then runs the event loop until the last window has closed.
class Backend {
 public:
  virtual ~Backend() = default;
  enum class Failure { None, Start, Setup };
  struct Outcome {
    Failure failure = Failure::None;
    std::optional<Error> error;
  };
  virtual Outcome run(App& app, const std::function<Status()>& setup) = 0;
  // Runs `task` on the UI thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;
  // UI thread only.
  virtual void evaluate_script(const std::string& window, const std::string& script) = 0;
  virtual Status close_window(const std::string& window) = 0;
  virtual bool has_window(const std::string& window) const = 0;
  virtual Result<std::filesystem::path> user_data_dir() const = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
};

class App {
 public:
  using CommandHandler = std::function<bool(CommandCall&)>;
  // For a close request: true lets the window close, false keeps it open.
  using WindowEventHandler = std::function<bool(const WindowEvent&)>;

  App(AppConfig config, std::unique_ptr<Backend> backend);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  Backend& backend() { return *backend_; }
  Dialogs& dialogs() { return backend_->dialogs(); }
  Opener& opener() { return backend_->opener(); }

  void set_setup(std::function<Status(App&)> setup) { setup_ = std::move(setup); }
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  void set_window_event_handler(const std::string& window, WindowEventHandler handler);

  Backend::Outcome run();

  // The per-user application-data folder: the system's per-user data folder and the identifier.
  Result<std::filesystem::path> app_data_dir() const;
  bool has_window(const std::string& window) const { return backend_->has_window(window); }
  // Asks the window to close, as its close button would. UI thread only.
  Status request_close(const std::string& window);

  // Pushes an event with a JSON payload to every window's page; from any thread. Events that come
  // before a page has said it is ready wait for it.
  Status emit(std::string_view event, const json::Ordered& payload);

  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
  }
  // The managed state, or null before it was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto* held = std::any_cast<std::shared_ptr<T>>(&state_);
    return held ? *held : nullptr;
  }

  // --- called by backends, on the UI thread ---
  // One message of the page: the JSON text of {"id", "command", "args"}.
  void on_page_message(const std::string& window, bool from_local_origin, std::string_view text,
                       Responder responder);
  // A new document is loading: events wait until it is ready again.
  void on_page_loading(const std::string& window);
  bool on_window_event(const WindowEvent& event);

 private:
  void deliver(const std::string& window, const std::string& script);

  AppConfig config_;
  std::unique_ptr<Backend> backend_;
  std::function<Status(App&)> setup_;
  CommandHandler handler_;
  std::map<std::string, WindowEventHandler> window_handlers_;

  struct PageState {
    bool ready = false;
    std::deque<std::string> queued;
  };
  std::map<std::string, PageState> pages_;  // UI thread only

  mutable std::mutex state_mutex_;
  std::any state_;
};

// The message the page posts once it listens for events.
inline constexpr std::string_view kPageReadyMessage = "ready";
// The page function that receives pushed events: __verdaneEmit(name, payload).
inline constexpr std::string_view kPageEventFunction = "window.__verdaneEmit";

std::string unknown_command_text(std::string_view command);

}  // namespace vd::shell

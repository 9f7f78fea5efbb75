#pragma once

// A window system without windows, for tests: the "page" is driven through thread-safe calls,
// pushed scripts are recorded, dialogs and the opener answer as a test scripts them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "shell/framework.hpp"

namespace vd::shell {

class ScriptedDialogs : public Dialogs {
 public:
  std::function<std::optional<bool>(const MessageDialog&)> message_answer =
      [](const MessageDialog&) { return std::optional<bool>(); };
  std::function<Result<std::optional<std::filesystem::path>>()> folder_answer = [] {
    return Result<std::optional<std::filesystem::path>>(std::nullopt);
  };
  std::function<Result<std::optional<std::filesystem::path>>()> save_answer = folder_answer;

  void show_message(const MessageDialog& dialog,
                    std::function<void(std::optional<bool>)> answer) override;
  void pick_folder(
      const std::string& title,
      std::function<void(Result<std::optional<std::filesystem::path>>)> answer) override;
  void save_file(const SaveDialog& dialog,
                 std::function<void(Result<std::optional<std::filesystem::path>>)> answer) override;

  std::vector<MessageDialog> shown() const;
  // Folder pickers and save dialogs shown so far; a folder picker has only its title.
  std::vector<SaveDialog> file_dialogs() const;

  // While set, message dialogs stay open until `answer_held` answers the oldest one.
  void hold_messages(bool hold);
  std::size_t held() const;
  void answer_held(std::optional<bool> answer);

 private:
  friend class HeadlessBackend;
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mutex_;
  std::vector<MessageDialog> shown_;
  std::vector<SaveDialog> file_dialogs_;
  bool hold_ = false;
  std::deque<std::function<void(std::optional<bool>)>> held_;
};

class RecordingOpener : public Opener {
 public:
  std::function<Status(const std::string&)> answer = [](const std::string&) { return Status(); };
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(std::filesystem::path user_data_dir, bool fail_to_start = false);

  Outcome run(App& app, const std::function<Status()>& setup) override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;
  void evaluate_script(const std::string& window, const std::string& script) override;
  Status close_window(const std::string& window) override;
  bool has_window(const std::string& window) const override;
  Result<std::filesystem::path> user_data_dir() const override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  RecordingOpener& recording_opener() { return opener_; }

  // --- the page's side, from any thread ---
  struct Answer {
    bool ok;
    std::string text;  // JSON text of the answer, or the failure text
  };
  // Posts one page message and returns its answer when it comes.
  std::future<Answer> page_message(const std::string& window, std::string text,
                                   bool from_local_origin = true);
  // Calls a command with its arguments, as the page bridge does.
  std::future<Answer> invoke(const std::string& command,
                             json::Ordered args = json::Ordered::object(),
                             const std::string& window = "main");
  void page_loading(const std::string& window);
  // The window's close button; the future holds whether the window closed.
  std::future<bool> click_close(const std::string& window);
  // Scripts evaluated in the page so far, in order.
  std::vector<std::string> evaluated(const std::string& window) const;
  // Waits until the UI thread has run everything posted before this call.
  void drain();
  // Waits until `run` has created the windows and finished the setup.
  void wait_until_running();

 private:
  void close_now(const std::string& window);

  std::filesystem::path user_data_dir_;
  bool fail_to_start_;
  App* app_ = nullptr;
  ScriptedDialogs dialogs_;
  RecordingOpener opener_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::set<std::string> windows_;
  std::map<std::string, std::vector<std::string>> evaluated_;
  std::thread::id ui_thread_;
  bool running_ = false;
  int next_id_ = 1;
};

}  // namespace vd::shell

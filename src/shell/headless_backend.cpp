/*
 * Stands in for a window system without showing anything: a locked task queue is the event loop,
 * and the thread that calls run is the UI thread. Page messages, close clicks and dialog answers
 * are all posted to that queue, and futures carry the outcomes back to the calling thread.
 * Scripts, dialogs and opened addresses are recorded for later reading. Locks are released before
 * callbacks run, since those may call back into the same object.
 */
#include "shell/headless_backend.hpp"

namespace vd::shell {

void ScriptedDialogs::show_message(const MessageDialog& dialog,
                                   std::function<void(std::optional<bool>)> answer) {
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(dialog);
    // A held dialog stays unanswered until answer_held is called; its answer is not worked out at
    // all.
    if (hold_) {
      held_.push_back(std::move(answer));
      return;
    }
  }
  // The answer is settled now but delivered through the queue, so the caller has returned before
  // it arrives, as with a real dialog.
  auto result = message_answer(dialog);
  post_([answer = std::move(answer), result] { answer(result); });
}

void ScriptedDialogs::pick_folder(
    const std::string& title,
    std::function<void(Result<std::optional<std::filesystem::path>>)> answer) {
  {
    std::lock_guard lock(mutex_);
    // Stored as a save dialog with only a title, so folder and save requests appear in one list in
    // call order.
    file_dialogs_.push_back({title, "", "", {}});
  }
  auto result = folder_answer();
  post_([answer = std::move(answer), result]() mutable { answer(std::move(result)); });
}

void ScriptedDialogs::save_file(
    const SaveDialog& dialog,
    std::function<void(Result<std::optional<std::filesystem::path>>)> answer) {
  {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(dialog);
  }
  auto result = save_answer();
  post_([answer = std::move(answer), result]() mutable { answer(std::move(result)); });
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<SaveDialog> ScriptedDialogs::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

// Affects later dialogs only. Turning it off does not release those already held.
void ScriptedDialogs::hold_messages(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::size_t ScriptedDialogs::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Answers one dialog per call, oldest first: with two held, the first is answered and one remains.
// With none held it does nothing.
void ScriptedDialogs::answer_held(std::optional<bool> answer) {
  std::function<void(std::optional<bool>)> oldest;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return;
    oldest = std::move(held_.front());
    held_.pop_front();
  }
  post_([oldest = std::move(oldest), answer] { oldest(answer); });
}

Status RecordingOpener::open_url(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is known, so failed attempts are listed too.
    opened_.push_back(url);
  }
  return answer(url);
}

Status RecordingOpener::open_path(const std::filesystem::path& path) {
  // Recorded as the plain path, without conversion to a file address.
  return open_url(path.string());
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// The dialogs post through this object's address, so it must stay where it was constructed.
HeadlessBackend::HeadlessBackend(std::filesystem::path user_data_dir, bool fail_to_start)
    : user_data_dir_(std::move(user_data_dir)), fail_to_start_(fail_to_start) {
  dialogs_.post_ = [this](std::function<void()> task) { post(std::move(task)); };
}

Backend::Outcome HeadlessBackend::run(App& app, const std::function<Status()>& setup) {
  if (fail_to_start_) return {Failure::Start, Error("the headless window system was told to fail")};
  {
    std::lock_guard lock(mutex_);
    app_ = &app;
    ui_thread_ = std::this_thread::get_id();
    for (const auto& window : app.config().windows) windows_.insert(window.label);
  }
  // Called without the lock, because setup may use has_window or post, which take it themselves.
  auto status = setup();
  if (!status) return {Failure::Setup, std::move(status).error()};
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  wake_.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Ends only when no window and no task is left: if the last window closes with two tasks
      // queued, both still run before the loop stops.
      wake_.wait(lock, [&] { return !tasks_.empty() || windows_.empty(); });
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  return {};
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

bool HeadlessBackend::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == ui_thread_;
}

void HeadlessBackend::evaluate_script(const std::string& window, const std::string& script) {
  std::lock_guard lock(mutex_);
  // Kept even if no such window exists; evaluated returns the scripts in this order.
  evaluated_[window].push_back(script);
}

// The event goes out while the window still counts as present, then the window is removed and the
// loop woken to see whether it was the last.
void HeadlessBackend::close_now(const std::string& window) {
  app_->on_window_event({WindowEventKind::Destroyed, window});
  {
    std::lock_guard lock(mutex_);
    windows_.erase(window);
  }
  wake_.notify_all();
}

// Reports success even when the handler refuses; only an unknown window is an error.
Status HeadlessBackend::close_window(const std::string& window) {
  if (!has_window(window)) return Error("no window " + window);
  if (app_->on_window_event({WindowEventKind::CloseRequested, window})) close_now(window);
  return {};
}

bool HeadlessBackend::has_window(const std::string& window) const {
  std::lock_guard lock(mutex_);
  return windows_.count(window) != 0;
}

Result<std::filesystem::path> HeadlessBackend::user_data_dir() const { return user_data_dir_; }

std::future<HeadlessBackend::Answer> HeadlessBackend::page_message(const std::string& window,
                                                                   std::string text,
                                                                   bool from_local_origin) {
  // Shared because std::function needs copyable captures and a promise can only be moved. The
  // message may be posted before run, since app_ is read only when the task executes.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  post([this, window, text = std::move(text), from_local_origin, promise] {
    Responder responder(text, [promise](bool ok, std::string answer) {
      promise->set_value({ok, std::move(answer)});
    });
    app_->on_page_message(window, from_local_origin, text, std::move(responder));
  });
  return future;
}

std::future<HeadlessBackend::Answer> HeadlessBackend::invoke(const std::string& command,
                                                             json::Ordered args,
                                                             const std::string& window) {
  // The lock covers just the id counter and must be gone before page_message, whose post takes the
  // same mutex.
  json::Ordered message = json::Ordered::object();
  {
    std::lock_guard lock(mutex_);
    message["id"] = next_id_++;
  }
  message["command"] = command;
  message["args"] = std::move(args);
  return page_message(window, json::compact(message));
}

void HeadlessBackend::page_loading(const std::string& window) {
  post([this, window] { app_->on_page_loading(window); });
}

std::future<bool> HeadlessBackend::click_close(const std::string& window) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post([this, window, promise] {
    bool allowed = app_->on_window_event({WindowEventKind::CloseRequested, window});
    if (allowed) close_now(window);
    // Set last, so a caller that reads true finds the window already removed.
    promise->set_value(allowed);
  });
  return future;
}

std::vector<std::string> HeadlessBackend::evaluated(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto found = evaluated_.find(window);
  return found == evaluated_.end() ? std::vector<std::string>{} : found->second;
}

// Works because tasks run in order: when this one runs, those queued earlier are finished. It
// needs a running loop and must not be called on the UI thread, which would wait for itself.
void HeadlessBackend::drain() {
  std::promise<void> done;
  post([&] { done.set_value(); });
  done.get_future().wait();
}

void HeadlessBackend::wait_until_running() {
  std::unique_lock lock(mutex_);
  // Becomes true only after setup has succeeded, and stays true after the loop ends.
  wake_.wait(lock, [&] { return running_; });
}

}  // namespace vd::shell

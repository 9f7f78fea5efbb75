#pragma once

// A running program on the headless backend with the production command table, for tests that
// drive the dispatcher as the page does.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/headless_backend.hpp"
#include "test_boot_profiles.hpp"
#include "test_support.hpp"

namespace vd::app {

inline constexpr std::string_view kCatalogHost = "releases.example.org";

inline json::Ordered parse_json(const std::string& text) { return json::Ordered::parse(text); }

inline std::vector<json::Ordered> log_lines(const AppState& state) {
  std::vector<json::Ordered> lines;
  for (const auto& line : vd::testing::read_lines(state.logger.current_log_path())) {
    if (!line.empty()) lines.push_back(parse_json(line));
  }
  return lines;
}

inline std::vector<std::string> event_names(const AppState& state) {
  std::vector<std::string> names;
  for (const auto& line : log_lines(state)) names.push_back(line["event"]);
  return names;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A running program on the headless backend, with the production table plus test commands and the
// test build's boot profiles.
class RunningApp {
 public:
  static Result<BuildSettings> production_settings() {
    return BuildSettings{"production", "https://github.com/example/verdane",
                         "https://example.org/verdane"};
  }
  // `user_data_dir`: the folder of another program's data (the same installer started again),
  // instead of a fresh one of its own.
  explicit RunningApp(CommandTable extra = {},
                      std::function<Result<BuildSettings>()> build = production_settings,
                      std::optional<std::filesystem::path> user_data_dir = std::nullopt)
      : table_(installer_commands()),
        sources_(std::move(build),
                 {.environment = [](const char*) { return std::optional<std::string>(); }},
                 vd::testing::test_boot_profiles_json()) {
    if (!user_data_dir) dir_.emplace();
    data_dir_ = user_data_dir ? *user_data_dir : dir_->path();
    for (auto& [name, entry] : extra) table_[name] = entry;
    auto backend = std::make_unique<shell::HeadlessBackend>(data_dir_);
    backend_ = backend.get();
    app_ = std::make_unique<shell::App>(installer_app_config(), std::move(backend));
    app_->set_setup([this](shell::App& app) { return setup_installer_app(app, sources_); });
    app_->set_command_handler([this](shell::CommandCall& call) {
      ++dispatched_;
      return dispatch_app_command(table_, *app_, call);
    });
    loop_ = std::thread([this] { outcome_ = app_->run(); });
    backend_->wait_until_running();
    // No command of a test reaches beyond loopback: the catalog host is sent to a refusing port.
    state()->https_seams.connect_to = {std::string(kCatalogHost) +
                                       ":443:127.0.0.1:" + std::to_string(refusing_.port())};
    state()->https_seams.environment = [](const char*) { return std::optional<std::string>(); };
  }
  ~RunningApp() {
    if (backend_->has_window("main")) {
      state()->operation_active->store(false);
      backend_->click_close("main").wait();
    }
    join();
  }

  shell::HeadlessBackend::Answer call(const std::string& command,
                                      json::Ordered args = json::Ordered::object()) {
    auto future = backend_->invoke(command, std::move(args));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return future.get();
  }
  std::shared_ptr<AppState> state() { return app_->state<AppState>(); }
  // The backend's per-user data folder, under which the state folder lies.
  const std::filesystem::path& user_data_dir() const { return data_dir_; }
  // Leaves a command's work out of this program; call before any call reaches the dispatcher.
  void unregister(const std::string& command) { table_.erase(command); }
  shell::App& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }
  int dispatched() const { return dispatched_.load(); }
  void join() {
    if (loop_.joinable()) loop_.join();
  }
  const shell::Backend::Outcome& outcome() const { return outcome_; }

 private:
  // Its own data folder, unless it was given another program's.
  std::optional<vd::testing::TempDir> dir_;
  RefusingPort refusing_;
  CommandTable table_;
  std::filesystem::path data_dir_;
  shell::HeadlessBackend* backend_;
  std::unique_ptr<shell::App> app_;
  SetupSources sources_;
  std::atomic<int> dispatched_{0};
  shell::Backend::Outcome outcome_;
  std::thread loop_;
};

}  // namespace vd::app

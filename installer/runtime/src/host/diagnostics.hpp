#pragma once

// The diagnostic log: one file of JSON lines per run, every string in an event's fields redacted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

using Fields = json::Sorted;  // every object at any depth is written with its keys in byte order

struct Redaction {
  std::string value;
  std::string placeholder;
};
// Sorted by value length in bytes, longest first; equal lengths in registration order.
using RedactionTable = std::vector<Redaction>;

inline constexpr std::size_t kRedactedStringLimit = 16384;
inline constexpr std::string_view kRuntimeVersion = "0.1.0";
inline constexpr std::string_view kLogPoisoned = "diagnostic log lock is poisoned";

// Rewrites every string inside the value: registered values, confirmation tokens, serial hashes,
// and the length cap. Object keys are left as they are.
void redact_value(Fields& value, const RedactionTable& table);
std::string redact_string(std::string_view text, const RedactionTable& table);

// Looks up one environment variable; empty when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

class DiagnosticLogger {
 public:
  // A logger that drops everything; for parts that run before a log exists.
  DiagnosticLogger() = default;

  void log_event(std::string_view event, Fields fields) const;
  void log_error_event(std::string_view event, const Error& error) const;
  void add_redaction(std::string value, std::string placeholder) const;
  void add_path_redaction(const std::filesystem::path& path, std::string placeholder) const;

  std::string current_session_id() const;
  std::filesystem::path current_log_path() const;
  std::string component() const;

  // Moves the open log into another folder while logging goes on; answers the path of the active
  // log afterwards. No line is written while the log moves.
  Result<std::filesystem::path> relocate(const std::filesystem::path& target_folder) const;

  bool is_open() const { return state_ != nullptr; }

  struct State;
  explicit DiagnosticLogger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Runs inside the lock before each write; a throw there poisons the lock as a failing holder would.
  void inject_fault_for_tests(std::function<void()> hook) const;

 private:
  std::shared_ptr<State> state_;
};

std::uint64_t unix_time_ms();

inline Result<std::filesystem::path> relocate_diagnostic_log(const DiagnosticLogger& logger,
                                                             const std::filesystem::path& target) {
  return logger.relocate(target);
}

// What opening reads from outside: the redaction seeds and the clock.
struct LogSources {
  EnvironmentLookup environment = process_environment;
  std::function<std::uint64_t()> clock = unix_time_ms;
};

Result<DiagnosticLogger> open_diagnostic_log(const std::filesystem::path& directory,
                                             std::string_view component,
                                             const LogSources& sources = {});

// Deletes the oldest logs of the component so that at most 19 remain.
void prune_old_logs(const std::filesystem::path& directory, std::string_view component);

Result<platform::FileHandle> create_log_file(const std::filesystem::path& path);

// "x86_64", "aarch64": the processor this build targets.
std::string_view build_target_arch();
// "linux" or "windows": the system this build targets.
std::string_view build_target_os();

}  // namespace vd::runtime

/*
 * Opens, writes, prunes and moves a log of JSON lines, one file per opened logger.
 * `open_diagnostic_log` makes room in the folder, claims a unique file name, seeds the redactions
 * from the environment and writes the first event. Copies of a logger share one `State`, whose
 * mutex orders writes, new redactions and moves. An exception during locked logging work or a move
 * poisons that state: later events are dropped, the getters answer empty and `relocate` returns an
 * error. A redaction affects only lines logged after it was added, so it has to be registered
 * before the value can appear.
 */
#include "host/diagnostics.hpp"

#include <algorithm>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

// Shared through a `shared_ptr` by all copies of a logger, so a relocation or a new redaction made
// through one copy holds for the others too.
struct DiagnosticLogger::State {
  std::mutex mutex;
  bool poisoned = false;  // set when a holder of the mutex failed while holding it
  std::filesystem::path path;
  std::string component;
  // Equals the part of the file name between the component prefix and `.jsonl`, so lines and file
  // can be matched.
  std::string session_id;
  RedactionTable redactions;
  platform::FileHandle file;
  std::function<void()> fault_hook;
  std::function<std::uint64_t()> clock = unix_time_ms;
};

namespace {

// Runs `body` under the logger's mutex unless it is poisoned; a throw poisons it for the run.
template <class Body>
bool with_lock(DiagnosticLogger::State& state, Body&& body) {
  // The guard is outside the `try`, so the mutex is still held when the handler sets `poisoned`,
  // and no other thread can slip in between.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.poisoned) return false;
  try {
    body();
  } catch (...) {
    state.poisoned = true;
    return false;
  }
  return true;
}

// Keeps the first placeholder registered for a value and ignores later ones. Longest first matters
// when values nest: with `/home/u` and `/home/u/tmp` registered, the shorter one applied first
// would break up the longer one before it could match.
void insert_sorted(RedactionTable& table, std::string value, std::string placeholder) {
  for (const Redaction& r : table) {
    if (r.value == value) return;
  }
  table.push_back({std::move(value), std::move(placeholder)});
  std::stable_sort(table.begin(), table.end(), [](const Redaction& a, const Redaction& b) {
    return a.value.size() > b.value.size();
  });
}

// Drops every character outside ASCII letters, digits, `_` and `-`, so the result cannot contain a
// path separator or a dot: `my app/1` becomes `myapp1`. The result can be empty, which the caller
// must check.
std::string filter_component(std::string_view component) {
  std::string out;
  for (char c : component) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
        c == '-')
      out += c;
  }
  return out;
}

}  // namespace

std::uint64_t unix_time_ms() { return platform::unix_time_ms(); }

std::string_view build_target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
#error "unsupported target processor"
#endif
}

std::string_view build_target_os() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::optional<std::string> process_environment(const char* name) {
  return platform::environment_variable(name);
}

Result<platform::FileHandle> create_log_file(const std::filesystem::path& path) {
  // Creation fails if the file exists, which is how a name is claimed without overwriting another
  // log. Mode 0600 limits a POSIX file to its owner.
  auto file = platform::create_new_file(path, 0600);
  if (!file.ok())
    return std::move(file).error().context("cannot create diagnostic log " + platform::path_text(path));
  return file;
}

void prune_old_logs(const std::filesystem::path& directory, std::string_view component) {
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec), end;
  if (ec) return;
  const std::string prefix = std::string(component) + "-";
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A match at position 0 is required, so a name that merely contains the prefix further on is
    // not a candidate.
    if (!json::is_valid_utf8(name) || name.rfind(prefix, 0) != 0) continue;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    // A file whose time cannot be read has no place in the age order and is therefore left alone.
    if (time_ec) continue;
    candidates.push_back({it->path(), written});
  }
  // With the log about to be added the folder holds 20. The early return also keeps the unsigned
  // subtraction below from wrapping.
  if (candidates.size() <= 19) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
  // The oldest come first: of 25 candidates, indexes 0 to 5 go. A file that cannot be deleted is
  // passed over, so pruning never fails its caller.
  for (std::size_t i = 0; i < candidates.size() - 19; ++i) {
    std::error_code remove_ec;
    std::filesystem::remove(candidates[i].path, remove_ec);
  }
}

Result<DiagnosticLogger> open_diagnostic_log(const std::filesystem::path& directory,
                                             std::string_view component,
                                             const LogSources& sources) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context("cannot create diagnostic directory " + platform::path_text(directory));
  }
  const std::string filtered = filter_component(component);
  if (filtered.empty()) return Error("diagnostic component name contains no safe characters");
  // Pruning uses the filtered name because that is what file names start with.
  prune_old_logs(directory, filtered);

  const std::string base =
      std::to_string(sources.clock()) + "-" + std::to_string(platform::process_id());
  auto state = std::make_shared<DiagnosticLogger::State>();
  state->clock = sources.clock;
  bool created = false;
  // With clock 1000 and process 42 the names tried are `1000-42`, `1000-42-1`, `1000-42-2` and so
  // on, up to 10000 in all. Only an existing file leads to the next name; another error, such as a
  // denied folder, would just repeat and ends the call.
  for (int j = 0; j <= 9999 && !created; ++j) {
    std::string candidate = j == 0 ? base : base + "-" + std::to_string(j);
    std::filesystem::path path = directory / (filtered + "-" + candidate + ".jsonl");
    auto file = create_log_file(path);
    if (file.ok()) {
      state->file = std::move(file).value();
      state->path = path;
      state->session_id = candidate;
      created = true;
    } else if (!platform::is_already_exists(file.error())) {
      return std::move(file).error();
    }
  }
  if (!created) return Error("cannot allocate a unique diagnostic log file");
  state->component = filtered;

  struct Seed {
    const char* name;
    const char* placeholder;
  };
  static constexpr Seed kSeeds[] = {{"HOME", "<user-home>"},
                                    {"USERPROFILE", "<user-home>"},
                                    {"TEMP", "<temporary-directory>"},
                                    {"TMP", "<temporary-directory>"},
                                    {"TMPDIR", "<temporary-directory>"}};
  for (const Seed& seed : kSeeds) {
    std::optional<std::string> value = sources.environment(seed.name);
    // Very short values are left out: a home of `/` would otherwise replace every slash in the
    // log. If `TEMP` and `TMP` hold the same path, the second is dropped as a duplicate.
    if (!value || value->size() < 3 || !json::is_valid_utf8(*value)) continue;
    insert_sorted(state->redactions, std::move(*value), seed.placeholder);
  }

  DiagnosticLogger logger(state);
  // Logged after the seeds are in place, so this line is redacted like the rest. It carries the
  // component as passed in, while the state keeps the filtered one.
  logger.log_event("session_started", Fields{{"component", std::string(component)},
                                             {"runtime_version", std::string(kRuntimeVersion)},
                                             {"os", std::string(build_target_os())},
                                             {"arch", std::string(build_target_arch())}});
  return logger;
}

void DiagnosticLogger::log_event(std::string_view event, Fields fields) const {
  if (!state_) return;
  // The result is ignored, so a poisoned log silently drops the event.
  with_lock(*state_, [&] {
    // Only the fields are redacted; the event name is written as given and must not carry private
    // text.
    redact_value(fields, state_->redactions);
    Fields line = Fields::object();
    line["event"] = std::string(event);
    line["fields"] = std::move(fields);
    line["schema"] = 1;
    line["session_id"] = state_->session_id;
    // Read under the lock, so the clock is asked in the same order as the lines are written.
    line["time_unix_ms"] = state_->clock();
    std::string text = json::compact(line);
    text.push_back('\n');
    if (state_->fault_hook) state_->fault_hook();
    // A failed write loses the rest of this line only; the log never fails its caller.
    (void)state_->file.write_all(text.data(), text.size());
  });
}

void DiagnosticLogger::log_error_event(std::string_view event, const Error& error) const {
  Fields chain = Fields::array();
  // The whole chain becomes an array of strings inside the fields, so each text in it is redacted
  // on the way through `log_event`.
  for (const std::string& text : error.chain()) chain.push_back(text);
  log_event(event, Fields{{"error_chain", std::move(chain)}});
}

void DiagnosticLogger::add_redaction(std::string value, std::string placeholder) const {
  // An empty string occurs at every position of a text, so it is never registered.
  if (!state_ || value.empty()) return;
  with_lock(*state_, [&] { insert_sorted(state_->redactions, std::move(value), std::move(placeholder)); });
}

// Registers up to three spellings of one path: as given, absolute, and with links resolved. For
// `logs` under `/srv/a` that links to `/data/logs`, these are `logs`, `/srv/a/logs` and
// `/data/logs`. Equal spellings collapse in `insert_sorted`.
void DiagnosticLogger::add_path_redaction(const std::filesystem::path& path,
                                          std::string placeholder) const {
  std::string plain = json::sanitize_utf8(path.string());
  if (plain.size() > 2) add_redaction(plain, placeholder);
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (!ec) {
      std::string text = json::sanitize_utf8(absolute.string());
      if (text.size() > 2) add_redaction(text, placeholder);
    }
  }
  std::error_code ec;
  // This needs the path to exist, so a path registered before its creation gets only the other
  // spellings.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (!ec) {
    std::string text = json::sanitize_utf8(canonical.string());
    if (text.size() > 2) add_redaction(text, placeholder);
  }
}

std::string DiagnosticLogger::current_session_id() const {
  if (!state_) return {};
  std::string out;
  with_lock(*state_, [&] { out = state_->session_id; });
  return out;
}

// Copied under the lock because `relocate` changes the path while other threads log.
std::filesystem::path DiagnosticLogger::current_log_path() const {
  if (!state_) return {};
  std::filesystem::path out;
  with_lock(*state_, [&] { out = state_->path; });
  return out;
}

std::string DiagnosticLogger::component() const {
  if (!state_) return {};
  std::string out;
  with_lock(*state_, [&] { out = state_->component; });
  return out;
}

void DiagnosticLogger::inject_fault_for_tests(std::function<void()> hook) const {
  if (!state_) return;
  // Locks directly instead of through `with_lock`, so the hook can be set even on a poisoned log.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fault_hook = std::move(hook);
}

}  // namespace vd::runtime

namespace vd::runtime {
namespace {

// The move itself, under the logger's lock. Failures before the switch leave the logger unchanged.
Result<std::filesystem::path> relocate_locked(DiagnosticLogger::State& state,
                                              const std::filesystem::path& target) {
  const std::filesystem::path current = state.path;
  std::error_code ec;
  const std::filesystem::path parent = current.parent_path();
  if (!parent.empty()) {
    std::filesystem::path resolved = std::filesystem::canonical(parent, ec);
    // `target` is already canonical, so both sides have their links resolved and a move into the
    // log's own folder ends here without copying.
    if (!ec && resolved == target) return current;
  }
  prune_old_logs(target, state.component);

  const std::filesystem::path name = current.filename();
  if (name.empty()) return Error("diagnostic log has no file name");
  const std::filesystem::path destination = target / name;
  if (std::filesystem::exists(destination, ec))
    return Error("diagnostic destination already exists: " + platform::path_text(destination));

  // Puts the lines written so far on disk before they are read back through a second handle.
  VD_CHECK(state.file.sync());
  auto reader = platform::open_for_reading(current);
  if (!reader.ok())
    return std::move(reader).error().context("cannot reopen diagnostic log " +
                                             platform::path_text(current));
  VD_TRY(platform::FileHandle staged, create_log_file(destination));

  char buffer[8192];
  for (;;) {
    // Copies at most 8192 bytes at a time until a read gives 0. The write runs only after a read
    // that gave data, so at most one of the two results holds an error.
    auto n = reader->read_some(buffer, sizeof buffer);
    Status written = n.ok() && *n > 0 ? staged.write_all(buffer, *n) : Status{};
    if (!n.ok() || !written.ok()) {
      Error cause = n.ok() ? std::move(written).error() : std::move(n).error();
      return std::move(cause).context("cannot copy diagnostic log into " +
                                      platform::path_text(destination));
    }
    if (*n == 0) break;
  }
  // The copy must be on disk before the switch, because the original is deleted soon after.
  VD_CHECK(staged.sync());

  // Switch: later lines follow the copied ones in the new file.
  { platform::FileHandle old = std::move(state.file); }
  state.file = std::move(staged);
  state.path = destination;

  // The state no longer holds a handle to the old file here. If the removal succeeds, the new file
  // is the only one left.
  std::filesystem::remove(current, ec);
  if (!ec) return destination;

  // The old file stays: go back to it, so that one file holds the whole run.
  const Error deletion = Error::from_errno(ec.value());
  auto reopened = platform::open_for_appending(current);
  // The state is not touched on this path, so logging continues in the destination although the
  // call reports an error.
  if (!reopened.ok()) {
    return std::move(reopened).error().context(
        "cannot restore diagnostic log after relocation failed: " + deletion.message());
  }
  { platform::FileHandle dropped = std::move(state.file); }
  // The old file was reopened before the new handle was dropped, so a failed reopening cannot
  // leave the logger without a file.
  state.file = std::move(reopened).value();
  state.path = current;
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  // The caller gets an error, but the log is usable again at its former path.
  return deletion.context("cannot remove the staged diagnostic log");
}

}  // namespace

Result<std::filesystem::path> DiagnosticLogger::relocate(
    const std::filesystem::path& target_folder) const {
  std::error_code ec;
  std::filesystem::create_directories(target_folder, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context("cannot create diagnostic directory " + platform::path_text(target_folder));
  }
  // Resolved after creation because `canonical` fails on a path that does not exist.
  std::filesystem::path target = std::filesystem::canonical(target_folder, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context("cannot resolve diagnostic directory " + platform::path_text(target_folder));
  }
  if (!state_) return Error("diagnostic log has no file name");

  // Held for the whole copy, so `log_event` calls from other threads wait and then write to
  // whichever file is active.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->poisoned) return Error(std::string(kLogPoisoned));
  try {
    // An error returned from the move does not poison the log; only an exception does, since it
    // may have left the state half changed.
    return relocate_locked(*state_, target);
  } catch (...) {
    state_->poisoned = true;
    return Error(std::string(kLogPoisoned));
  }
}

}  // namespace vd::runtime

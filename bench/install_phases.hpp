#pragma once

// The install benchmark's two readings: the time of each step of one run, taken from the run's own
// step events in the diagnostic log and grouped into the phases of an install; and the reference
// transfers of the same plan: each download by `curl` from the same HTTPS server with the same
// roots, the backup by `ssh … 'dd if=… bs=1M' > file`, and the clone by one
// `ssh … 'dd if=… of=… bs=1M count=… conv=notrunc && sync'`, and again as the clone step copies
// the same bytes: 64 MiB `dd` runs one after another, then `sync`, in one OpenSSH command.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "bench_support.hpp"

namespace vd::bench {

enum class Phase { Download, Backup, Clone, Compose, Verify, FirstBoot, Other };
inline constexpr Phase kPhases[] = {Phase::Download, Phase::Backup,    Phase::Clone, Phase::Compose,
                                    Phase::Verify,   Phase::FirstBoot, Phase::Other};

inline std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Download:
      return "download";
    case Phase::Backup:
      return "backup";
    case Phase::Clone:
      return "clone";
    case Phase::Compose:
      return "compose";
    case Phase::Verify:
      return "verify";
    case Phase::FirstBoot:
      return "first boot";
    case Phase::Other:
      break;
  }
  return "other steps";
}

// The phase of a step, by its kind's name as the plan's JSON form writes it.
inline Phase phase_of(std::string_view kind) {
  if (kind == "download") return Phase::Download;
  if (kind == "backup_slot") return Phase::Backup;
  if (kind == "clone_stock_root") return Phase::Clone;
  if (kind == "compose_android_root") return Phase::Compose;
  if (kind == "verify_cloned_root" || kind == "verify_inactive_root" ||
      kind == "verify_inactive_filesystem" || kind == "verify_composed_root") {
    return Phase::Verify;
  }
  if (kind == "boot_android" || kind == "confirm_android_healthy") return Phase::FirstBoot;
  return Phase::Other;
}

struct StepTime {
  std::uint64_t index = 0;
  std::string kind;
  std::string title;
  double seconds = 0;
};

struct RunTimes {
  std::vector<StepTime> steps;
  // From "plan_requested" to "plan_completed", and from "gui_plan_started" to "gui_plan_completed"
  // (the command's whole body, the read of the facts afterwards included).
  double runner_seconds = 0;
  double command_seconds = 0;

  double phase_seconds(Phase phase) const {
    double sum = 0;
    for (const auto& step : steps) {
      if (phase_of(step.kind) == phase) sum += step.seconds;
    }
    return sum;
  }
};

// The run of a plan whose steps have these kinds, read from the diagnostic log's lines: the last
// run the log holds, each step started and completed once and in order.
inline Result<RunTimes> read_run_times(const std::vector<json::Ordered>& lines,
                                       const std::vector<std::string>& kinds) {
  std::size_t from = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].value("event", "") == "gui_plan_started") {
      from = i;
      break;
    }
  }
  if (from == lines.size()) return Error("the log holds no plan run");
  RunTimes run;
  std::uint64_t started_next = 0;
  std::optional<std::uint64_t> command_start, command_end, runner_start, runner_end;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const std::string event = line.value("event", "");
    const std::uint64_t at = line.value("time_unix_ms", std::uint64_t{0});
    const auto& fields = line.contains("fields") ? line["fields"] : line;
    if (event == "gui_plan_started") command_start = at;
    if (event == "gui_plan_completed") command_end = at;
    if (event == "plan_requested") runner_start = at;
    if (event == "plan_completed") runner_end = at;
    if (event == "step_failed") return Error("the run failed at step " + fields.dump());
    if (event == "step_started") {
      if (fields.value("index", std::uint64_t{0}) != started_next) {
        return Error("a step started out of order: " + fields.dump());
      }
      ++started_next;
    }
    if (event == "step_completed") {
      const std::uint64_t index = fields.value("index", std::uint64_t{0});
      if (index != run.steps.size() || index + 1 != started_next || index >= kinds.size()) {
        return Error("a step completed out of order: " + fields.dump());
      }
      run.steps.push_back(
          {index, kinds[index], fields.value("title", ""),
           static_cast<double>(fields.value("duration_ms", std::uint64_t{0})) / 1000.0});
    }
  }
  if (run.steps.size() != kinds.size()) {
    return Error("the run completed " + std::to_string(run.steps.size()) + " of " +
                 std::to_string(kinds.size()) + " steps");
  }
  if (!command_start || !command_end || !runner_start || !runner_end) {
    return Error("the run's start or end event is missing");
  }
  run.runner_seconds = static_cast<double>(*runner_end - *runner_start) / 1000.0;
  run.command_seconds = static_cast<double>(*command_end - *command_start) / 1000.0;
  return run;
}

// One reference command through /bin/sh, timed after the host's dirty pages are on disk unless
// `settle` is false; throws when it fails. Call it inside the tablet bench's client namespace.
inline double timed_reference(const std::string& what, const std::string& command,
                              bool settle = true) {
  if (settle) ::sync();
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = seconds_since(start);
  if (status != 0) {
    throw std::runtime_error("the reference " + what + " failed (status " + std::to_string(status) +
                             "): " + command);
  }
  return seconds;
}

struct ReferencePlan {
  struct Download {
    std::string url;
    std::uint64_t size_bytes = 0;
    bool operator==(const Download&) const = default;
  };
  std::vector<Download> downloads;
  std::string backup_partition;
  std::uint64_t backup_bytes = 0;
  std::string clone_source;
  std::string clone_target;
  std::uint64_t clone_bytes = 0;
  bool operator==(const ReferencePlan&) const = default;
};

// The transfers of an install plan, from the plan's JSON form.
inline Result<ReferencePlan> reference_plan(const json::Ordered& plan) {
  ReferencePlan out;
  for (const auto& step : plan["steps"]) {
    const std::string kind = step["kind"];
    if (kind == "download") {
      out.downloads.push_back({step["url"], step["size_bytes"]});
    } else if (kind == "backup_slot") {
      out.backup_partition = step["partition"];
      out.backup_bytes = step["size_bytes"];
    } else if (kind == "clone_stock_root") {
      out.clone_source = step["source_partition"];
      out.clone_target = step["target_partition"];
      out.clone_bytes = step["size_bytes"];
    }
  }
  if (out.downloads.empty() || out.backup_bytes == 0 || out.clone_bytes == 0) {
    return Error("the plan lacks a download, the backup or the clone");
  }
  return out;
}

struct ReferenceRound {
  std::vector<double> downloads;
  double backup = 0;
  // The backup with its file flushed to disk afterwards, as the installer's backup does.
  double backup_flushed = 0;
  double clone = 0;
  // The clone as the clone step runs it: one `dd` of at most 64 MiB after another, then `sync`,
  // in one OpenSSH command (so with no channel set-up per run).
  double clone_runs = 0;
  double download_total() const {
    double sum = 0;
    for (double d : downloads) sum += d;
    return sum;
  }
};

// Only text that no shell reads specially goes into the reference commands.
inline bool plain_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/:._-=?&%+@,").find(c) != std::string_view::npos;
  });
}

inline std::uint64_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

inline void check_plain(std::string_view what, const std::string& word) {
  if (!plain_word(word))
    throw std::runtime_error("refusing a reference " + std::string(what) + ": " + word);
}

inline void check_size(const std::filesystem::path& path, std::uint64_t expected,
                       const std::string& what) {
  const std::uint64_t got = file_bytes(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (got != expected) {
    throw std::runtime_error("the reference " + what + " holds " + std::to_string(got) +
                             " bytes, not " + std::to_string(expected));
  }
}

// One round of the reference transfers; `ssh` is the OpenSSH client's command up to the host,
// `folder` takes the files (each removed once measured), `roots` the server's certificates.
// Throws when a transfer fails or moves another number of bytes than the plan's.
inline ReferenceRound run_references(const ReferencePlan& plan, const std::string& ssh,
                                     const std::filesystem::path& roots,
                                     const std::vector<std::string>& connect_to,
                                     const std::filesystem::path& folder) {
  for (const auto& word : {plan.backup_partition, plan.clone_source, plan.clone_target,
                           roots.string(), folder.string()}) {
    check_plain("command word", word);
  }
  ReferenceRound round;
  std::string curl = "curl -sS --http1.1 --noproxy '*' --cacert " + roots.string();
  for (const auto& target : connect_to) {
    check_plain("connect-to", target);
    curl += " --connect-to " + target;
  }
  const std::filesystem::path fetched = folder / "reference-download";
  for (const auto& download : plan.downloads) {
    check_plain("URL", download.url);
    round.downloads.push_back(
        timed_reference("download", curl + " -o " + fetched.string() + " '" + download.url + "'"));
    check_size(fetched, download.size_bytes, "download of " + download.url);
  }
  // The clone first, so that the backup reads the bytes the installer's backup reads: the stock
  // root cloned onto the inactive slot (real blocks, never the holes of a fresh bench).
  round.clone =
      timed_reference("clone", ssh + " 'dd if=" + plan.clone_source + " of=" + plan.clone_target +
                                   " bs=1M count=" + std::to_string(plan.clone_bytes / 1048576) +
                                   " conv=notrunc 2>/dev/null && sync'");
  const std::string total = std::to_string(plan.clone_bytes / 1048576);
  round.clone_runs = timed_reference(
      "clone in runs", ssh + " 'n=0; while [ $n -lt " + total + " ]; do c=$((" + total +
                           " - n)); [ $c -gt 64 ] && c=64; dd if=" + plan.clone_source +
                           " of=" + plan.clone_target +
                           " bs=1M skip=$n seek=$n count=$c conv=notrunc 2>/dev/null || exit 1;"
                           " n=$((n + c)); done; sync'");
  const std::filesystem::path image = folder / "reference-backup.img";
  round.backup = timed_reference("backup", ssh + " 'dd if=" + plan.backup_partition +
                                               " bs=1M 2>/dev/null' > " + image.string());
  round.backup_flushed =
      round.backup + timed_reference("flush", "sync " + image.string(), /*settle=*/false);
  check_size(image, plan.backup_bytes, "backup");
  return round;
}

// Each reference at its best over the rounds.
inline ReferenceRound best_of(const std::vector<ReferenceRound>& rounds) {
  ReferenceRound best = rounds.front();
  for (const auto& round : rounds) {
    for (std::size_t i = 0; i < best.downloads.size(); ++i) {
      best.downloads[i] = std::min(best.downloads[i], round.downloads[i]);
    }
    best.backup = std::min(best.backup, round.backup);
    best.backup_flushed = std::min(best.backup_flushed, round.backup_flushed);
    best.clone = std::min(best.clone, round.clone);
    best.clone_runs = std::min(best.clone_runs, round.clone_runs);
  }
  return best;
}

}  // namespace vd::bench

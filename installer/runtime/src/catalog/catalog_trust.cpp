/*
 * Loads and advances a sequence number kept in a small JSON state file. Both entry points share
 * read_current, which treats a missing file as no history but a damaged one as an error. Recording
 * holds a lock while it reads, compares and replaces the file, so among callers that take this
 * lock the compared value is still current when the new one is written.
 */
#include "catalog/catalog_trust.hpp"

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;

Status read_state(std::string_view bytes, CatalogTrustState& out) {
  VD_TRY(json::Node node, json::parse(bytes));
  // An unknown field makes the whole file invalid.
  json::RecordReader r(node, "CatalogTrustState", json::RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.required("highest_sequence", out.highest_sequence);
  return r.finish();
}

struct Current {
  bool exists = false;
  std::uint64_t value = 0;
};

Result<Current> read_current(const fs::path& path, std::uint64_t floor) {
  if (floor == 0) return Error("compiled catalog sequence floor is zero");
  auto read = platform::read_state_file(path, platform::kStateFileMaxBytes);
  if (!read.ok()) {
    // Only a missing file falls back to the floor. Treating another read error the same way would
    // forget the recorded sequence.
    if (platform::is_not_found(read.error())) return Current{false, floor};
    return std::move(read).error().context("cannot read " + platform::path_text(path));
  }
  CatalogTrustState state;
  auto parsed = read_state(*read, state);
  if (!parsed.ok())
    return std::move(parsed).error().context(platform::path_text(path) + " is invalid");
  if (state.schema != 1 || state.highest_sequence == 0) {
    return Error(platform::path_text(path) + " has invalid trust-state metadata");
  }
  // With a floor of 5, a stored 9 gives 9 and a stored 3 gives 5.
  return Current{true, std::max(floor, state.highest_sequence)};
}

}  // namespace

Result<std::uint64_t> load_catalog_trust(const fs::path& path, std::uint64_t floor) {
  VD_TRY(Current current, read_current(path, floor));
  return current.value;
}

Status record_catalog_sequence(const fs::path& path, std::uint64_t sequence) {
  if (sequence == 0) return Error("refusing to record catalog sequence zero");
  const fs::path folder = path.parent_path();
  if (folder.empty()) return Error("catalog trust path has no parent");
  VD_TRY(platform::FileHandle lock, platform::lock_security_state(folder / "catalog-trust.lock"));

  // A floor of 1 cannot raise the result, because a stored zero is refused, so this is the file's
  // own value. It has to be read after the lock is taken.
  VD_TRY(Current current, read_current(path, 1));
  if (current.exists && current.value > sequence) {
    return Error("catalog trust advanced concurrently to sequence " +
                 std::to_string(current.value) + "; reload the release list");
  }
  // Recording the same sequence again succeeds without a write.
  if (current.exists && current.value == sequence) return {};

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message()).context("cannot create " + platform::path_text(folder));
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
    return Error("computer clock is earlier than the Unix epoch");
  }

  json::Ordered state = json::Ordered::object();
  state["schema"] = 1;
  state["highest_sequence"] = std::max(sequence, current.value);
  const std::string text = json::pretty(state) + "\n";
  const fs::path temporary = platform::temporary_path_beside(path);
  // The new content is written beside the target and then moved over it, so a failed write leaves
  // the old state in place.
  auto written = platform::write_new_file_durably(temporary, text);
  if (written.ok()) {
    auto moved = platform::move_replacing(temporary, path);
    if (moved.ok()) return {};
    written = std::move(moved).error().context("cannot replace catalog trust state");
  }
  fs::remove(temporary, ec);  // best effort: a stale temporary never blocks a later write
  return written;
}

}  // namespace vd::runtime

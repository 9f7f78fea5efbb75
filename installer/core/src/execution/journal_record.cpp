/*
 * Builds, stores and reads back the record of a plan run, and picks out the run that may have left
 * a root half written. A new journal starts as running; its JSON form uses the same name tables
 * for writing and reading, so that what is written can be parsed again. The queries work on
 * journals already loaded and combine status, the root-write flag, device id and update time.
 * Marking a journal as resolved changes its status, which takes it out of those queries.
 */
#include "execution/journal_record.hpp"

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace vd::core {
namespace {

namespace fs = std::filesystem;

// Takes the names from operation_kind_name, which the writer also uses, so the two directions
// cannot drift apart. A kind missing from the list below could be written but not read back.
const std::vector<std::pair<std::string, OperationKind>>& plan_kind_names() {
  static const std::vector<std::pair<std::string, OperationKind>> names = [] {
    std::vector<std::pair<std::string, OperationKind>> out;
    for (auto kind : {OperationKind::Install, OperationKind::BootAndroid, OperationKind::UpdateStock,
                      OperationKind::Restore, OperationKind::Uninstall}) {
      out.emplace_back(std::string(operation_kind_name(kind)), kind);
    }
    return out;
  }();
  return names;
}

// These names are stored in journal files, so changing one makes journals that hold the old name
// unreadable.
const std::vector<std::pair<std::string, JournalStatus>>& status_names() {
  static const std::vector<std::pair<std::string, JournalStatus>> names = {
      {"running", JournalStatus::Running},
      {"failed", JournalStatus::Failed},
      {"complete", JournalStatus::Complete},
      {"resolved_by_restore", JournalStatus::ResolvedByRestore},
  };
  return names;
}

// The view points into the table, which must outlive it; the tables passed here are function-local
// statics and last for the program. A value without an entry gives an empty view.
template <class E>
std::string_view name_of(const std::vector<std::pair<std::string, E>>& names, E value) {
  for (const auto& [name, v] : names) {
    if (v == value) return name;
  }
  return {};
}

Status read_value(const json::Node& node, OperationKind& out) {
  return json::read_enum(node, out, plan_kind_names());
}

Status read_value(const json::Node& node, JournalStatus& out) {
  return json::read_enum(node, out, status_names());
}

Result<std::string> path_utf8_text(const fs::path& path) {
  auto text = path_utf8(path);
  if (!text) return Error(std::string(kInvalidPathText));
  return std::move(*text);
}

// Gives an explicit null for an absent value, so the key still appears in the stored object.
template <class T>
json::Ordered optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string_view journal_status_name(JournalStatus status) {
  return name_of(status_names(), status);
}

bool is_unfinished(const TransactionJournal& journal) {
  return journal.status == JournalStatus::Running || journal.status == JournalStatus::Failed;
}

// A hash shorter than 12 characters is taken whole, since substr from position 0 clamps the
// length. Device ids given to the queries must be cut the same way, because they are compared for
// equality.
std::string journal_device_id(const DeviceFacts& facts) { return facts.serial_hash.substr(0, 12); }

TransactionJournal new_transaction_journal(std::string session_id, OperationKind kind,
                                           const DeviceFacts& facts,
                                           std::optional<fs::path> primary_backup_set,
                                           std::uint64_t now_unix_ms) {
  TransactionJournal journal;
  journal.session_id = std::move(session_id);
  journal.plan_kind = kind;
  journal.device_id = journal_device_id(facts);
  journal.base_os = facts.os_version;
  journal.running_slot = facts.running_slot;
  // The run writes to the slot that is not running: with A running the target is B, otherwise A.
  // Fields not set in this function keep their defaults, so no step is completed and no root write
  // has begun.
  journal.target_slot = facts.running_slot == Slot::A ? Slot::B : Slot::A;
  journal.status = JournalStatus::Running;
  journal.primary_backup_set = std::move(primary_backup_set);
  journal.started_unix_ms = now_unix_ms;
  journal.updated_unix_ms = now_unix_ms;
  return journal;
}

std::string journal_file_name(std::string_view session_id) {
  std::string kept;
  // Dropping dots and separators keeps path parts out of the name: "../a-1" gives
  // "transaction-a-1.json". Ids that differ only in dropped characters share one file name.
  for (char c : session_id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || digit || c == '-' || c == '_') kept += c;
  }
  return "transaction-" + kept + ".json";
}

std::string journal_partial_file_name(std::string_view session_id) {
  return journal_file_name(session_id) + ".partial";
}

Result<std::string> transaction_journal_to_json(const TransactionJournal& journal) {
  // The path is converted first because it is the one field whose conversion can fail here; it is
  // moved into its place in the key order further down.
  json::Ordered backup_set = nullptr;
  if (journal.primary_backup_set) {
    VD_TRY(backup_set, path_utf8_text(*journal.primary_backup_set));
  }
  json::Ordered o = json::Ordered::object();
  o["schema"] = journal.schema;
  o["session_id"] = journal.session_id;
  o["plan_kind"] = std::string(operation_kind_name(journal.plan_kind));
  o["device_id"] = journal.device_id;
  o["base_os"] = journal.base_os;
  o["running_slot"] = std::string(slot_text(journal.running_slot));
  o["target_slot"] = std::string(slot_text(journal.target_slot));
  o["status"] = std::string(journal_status_name(journal.status));
  o["current_step"] = optional_value(journal.current_step);
  o["current_title"] = optional_value(journal.current_title);
  o["completed_steps"] = journal.completed_steps;
  o["root_mutation_started"] = journal.root_mutation_started;
  o["primary_backup_set"] = std::move(backup_set);
  o["started_unix_ms"] = journal.started_unix_ms;
  o["updated_unix_ms"] = journal.updated_unix_ms;
  o["resolution_session"] = optional_value(journal.resolution_session);
  return json::pretty(o) + "\n";
}

Result<TransactionJournal> transaction_journal_from_json(std::string_view text) {
  VD_TRY(json::Node node, json::parse(text));
  TransactionJournal j;
  // Keys of newer or older writers are skipped; a damaged record still fails on what it lacks.
  json::RecordReader r(node, "TransactionJournal", json::RecordReader::IgnoreUnknown);
  r.required("schema", j.schema);
  r.required("session_id", j.session_id);
  r.custom("plan_kind", false, [&j](const json::Node& n) { return read_value(n, j.plan_kind); });
  r.required("device_id", j.device_id);
  r.required("base_os", j.base_os);
  r.required("running_slot", j.running_slot);
  r.required("target_slot", j.target_slot);
  r.custom("status", false, [&j](const json::Node& n) { return read_value(n, j.status); });
  r.optional("current_step", j.current_step);
  r.optional("current_title", j.current_title);
  r.required("completed_steps", j.completed_steps);
  r.required("root_mutation_started", j.root_mutation_started);
  // Read as plain text first and turned into a path only after the whole record has been accepted.
  std::optional<std::string> backup_set;
  r.optional("primary_backup_set", backup_set);
  r.required("started_unix_ms", j.started_unix_ms);
  r.required("updated_unix_ms", j.updated_unix_ms);
  r.optional("resolution_session", j.resolution_session);
  // The results of the reads above are not looked at one by one; a failure among them comes out
  // here, so the record must not be used before this call.
  VD_CHECK(r.finish());
  // Going through u8string makes the path constructor take the bytes as UTF-8; from a plain string
  // it would use the platform's narrow encoding, which can differ on Windows.
  if (backup_set)
    j.primary_backup_set = fs::path(std::u8string(backup_set->begin(), backup_set->end()));
  return j;
}

bool proves_unfinished_root_write(const TransactionJournal& journal,
                                  const std::optional<std::string>& device_id) {
  if (!is_unfinished(journal) || !journal.root_mutation_started) return false;
  // Without a device id the journal of any tablet counts.
  return !device_id || journal.device_id == *device_id;
}

std::optional<UnfinishedInstall> select_unfinished_install(
    const std::vector<ScannedJournal>& journals, const std::optional<std::string>& device_id) {
  const TransactionJournal* newest = nullptr;
  // Binding by reference matters: the pointer kept below refers to an element of the caller's
  // list, not to a copy that ends with the loop pass.
  for (const auto& [path, journal] : journals) {
    if (!proves_unfinished_root_write(journal, device_id)) continue;
    // The "or equal" lets a later entry replace an earlier one with the same time: for times 5, 9,
    // 9 the third is chosen.
    if (!newest || journal.updated_unix_ms >= newest->updated_unix_ms) newest = &journal;
  }
  if (!newest) return std::nullopt;
  // The values are matched by position, so their order must follow the fields of
  // UnfinishedInstall. Several are strings, and swapping two of those would still compile.
  return UnfinishedInstall{
      newest->session_id,    newest->plan_kind,          newest->device_id,
      newest->base_os,       newest->target_slot,        newest->status,
      newest->current_title, newest->primary_backup_set, newest->updated_unix_ms};
}

TransactionJournal resolved_by_restore(TransactionJournal journal, std::string session_id,
                                       std::uint64_t now_unix_ms) {
  // With this status is_unfinished turns false, so the journal is no longer selected even though
  // root_mutation_started stays set as a record of what happened.
  journal.status = JournalStatus::ResolvedByRestore;
  journal.updated_unix_ms = now_unix_ms;
  journal.resolution_session = std::move(session_id);
  return journal;
}

}  // namespace vd::core

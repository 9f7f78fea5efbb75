#pragma once

// The transaction journal of one plan run: the record, its file names, its JSON form and the
// choices the queries make over the journals of a folder. The file work is in the runtime.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"

namespace vd::core {

enum class JournalStatus { Running, Failed, Complete, ResolvedByRestore };
std::string_view journal_status_name(JournalStatus status);

inline constexpr std::uint32_t kTransactionJournalSchema = 1;

struct TransactionJournal {
  std::uint32_t schema = kTransactionJournalSchema;
  std::string session_id;
  OperationKind plan_kind = OperationKind::Install;
  std::string device_id;
  std::string base_os;
  Slot running_slot = Slot::A;
  Slot target_slot = Slot::B;
  JournalStatus status = JournalStatus::Running;
  std::optional<std::uint64_t> current_step;
  std::optional<std::string> current_title;
  std::uint64_t completed_steps = 0;
  bool root_mutation_started = false;
  std::optional<std::filesystem::path> primary_backup_set;
  std::uint64_t started_unix_ms = 0;
  std::uint64_t updated_unix_ms = 0;
  std::optional<std::string> resolution_session;

  bool operator==(const TransactionJournal&) const = default;
};

// Running or failed: the run may have left the tablet half-way.
bool is_unfinished(const TransactionJournal& journal);

// What the callers of the unfinished-install query use of the journal found.
struct UnfinishedInstall {
  std::string session_id;
  OperationKind plan_kind = OperationKind::Install;
  std::string device_id;
  std::string base_os;
  Slot target_slot = Slot::B;
  JournalStatus status = JournalStatus::Running;
  std::optional<std::string> current_title;
  std::optional<std::filesystem::path> primary_backup_set;
  std::uint64_t updated_unix_ms = 0;

  bool operator==(const UnfinishedInstall&) const = default;
};

// The first 12 characters of the tablet's `serial_hash`.
std::string journal_device_id(const DeviceFacts& facts);

// The first journal of a run: running, no step begun, both times `now_unix_ms`.
TransactionJournal new_transaction_journal(std::string session_id, OperationKind kind,
                                           const DeviceFacts& facts,
                                           std::optional<std::filesystem::path> primary_backup_set,
                                           std::uint64_t now_unix_ms);

// "transaction-{}.json" with every character of the session id other than an ASCII letter, an
// ASCII digit, "-" or "_" dropped; and its "transaction-{}.json.partial" companion.
std::string journal_file_name(std::string_view session_id);
std::string journal_partial_file_name(std::string_view session_id);

// The stored form: two-space indentation, all 16 keys in declared order (absent optionals as
// null) and a final line feed. Fails only for a backup-set path that is not Unicode text.
Result<std::string> transaction_journal_to_json(const TransactionJournal& journal);
// Unknown keys are ignored and the four optional keys may be missing; a repeated or missing
// required key, a wrong type, an unknown name or trailing bytes fail. The schema number is read
// as it is, not checked.
Result<TransactionJournal> transaction_journal_from_json(std::string_view text);

// A journal as a scan keeps it: the file it was read from, and the record.
using ScannedJournal = std::pair<std::filesystem::path, TransactionJournal>;

// True for an unfinished journal that began a root write, of the given device when one is given.
bool proves_unfinished_root_write(const TransactionJournal& journal,
                                  const std::optional<std::string>& device_id);

// The newest journal that proves an unfinished root write (the later in the list among equal
// times), reduced to what its callers use.
std::optional<UnfinishedInstall> select_unfinished_install(
    const std::vector<ScannedJournal>& journals, const std::optional<std::string>& device_id);

// The journal marked as resolved by the restore or uninstall run `session_id`.
TransactionJournal resolved_by_restore(TransactionJournal journal, std::string session_id,
                                       std::uint64_t now_unix_ms);

}  // namespace vd::core

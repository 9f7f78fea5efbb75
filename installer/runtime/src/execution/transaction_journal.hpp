#pragma once

// The transaction journal on disk: the `transactions` folder of the state folder, the crash-safe
// write of one run's journal, the scan that refuses rather than skips, and the queries over it.
// Everything here blocks on file work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "execution/journal_record.hpp"
#include "facts/device_facts.hpp"

namespace vd::runtime {

struct TransactionPaths {
  std::filesystem::path transactions_dir;
  std::filesystem::path installer_lock;
};

// Creates the `transactions` folder of the state folder with its missing parents.
Result<TransactionPaths> prepare_transaction_paths(const std::filesystem::path& state_folder);

// The points a write passes, in order; a test stops a writer process at each of them.
enum class JournalWritePoint {
  StaleRemoved,
  PartialCreated,
  HalfWritten,
  Written,
  Synced,
  Replaced,
  FolderFlushed,
};
using JournalWriteObserver = std::function<void(JournalWritePoint)>;

// Writes the journal to the file named after its own session id: a fresh partial file, written,
// flushed and moved over the journal file; the folder flush after it is best effort.
Status write_transaction_journal(const std::filesystem::path& transactions_dir,
                                 const core::TransactionJournal& journal,
                                 const JournalWriteObserver& observe = {});

// Builds and writes the first journal of a run.
Result<core::TransactionJournal> begin_transaction_journal(
    const std::filesystem::path& transactions_dir, std::string session_id,
    core::OperationKind kind, const core::DeviceFacts& facts,
    std::optional<std::filesystem::path> primary_backup_set);

// Every journal of the folder, in listing order, or the first error: one file that cannot be read
// fails the whole scan, so that no caller concludes from a partial scan that nothing is pending.
Result<std::vector<core::ScannedJournal>> read_transaction_journals(
    const std::filesystem::path& transactions_dir);

// The newest journal proving an unfinished root write of the device (of any device without an id).
Result<std::optional<core::UnfinishedInstall>> find_unfinished_install(
    const std::filesystem::path& transactions_dir, const std::optional<std::string>& device_id);

// Marks the device's unfinished root writes as resolved by the run `session_id`; stops at the
// first failed write, keeping the journals rewritten before it.
Status resolve_journals_by_restore(const std::filesystem::path& transactions_dir,
                                   const std::string& device_id, const std::string& session_id);

// The recovery review's query, from the state folder.
Result<std::optional<core::UnfinishedInstall>> scan_journal_blocking(
    const std::filesystem::path& state_folder, const std::string& device_id);

}  // namespace vd::runtime

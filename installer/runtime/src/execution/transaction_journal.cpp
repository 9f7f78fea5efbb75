/*
 * Keeps one JSON record per session on disk and answers from those records whether a root write
 * was left unfinished. Writing goes through a partial file that is synced and then renamed over
 * the target, so a reader of the target finds either the previous record or the new one. Reading
 * takes the whole folder and gives up at the first journal it cannot read or accept, and the
 * queries build on that scan. `prepare_transaction_paths` has to come first, because neither the
 * writer nor the scan creates the folder.
 */
#include "execution/transaction_journal.hpp"

#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using platform::path_text;

// Filesystem errors carry native system codes. On Windows these are not errno values, so the code
// goes in together with its own message.
Error system_error(const std::error_code& code) {
#ifdef _WIN32
  return Error::from_os(code.value(), code.message());
#else
  return Error::from_errno(code.value());
#endif
}

bool is_unicode_name(const fs::path& name) { return core::path_utf8(name).has_value(); }

Error not_regular(const fs::path& path) {
  return Error("transaction journal " + path_text(path) +
               " is not a regular file; refusing to infer that recovery is unnecessary");
}

}  // namespace

Result<TransactionPaths> prepare_transaction_paths(const fs::path& state_folder) {
  // The lock path is only composed here; no lock file is created or taken.
  TransactionPaths paths{state_folder / "transactions", state_folder / "installer.lock"};
  std::error_code ec;
  fs::create_directories(paths.transactions_dir, ec);
  if (ec) {
    return system_error(ec).context("cannot create transaction directory " +
                                    path_text(paths.transactions_dir));
  }
  return paths;
}

Status write_transaction_journal(const fs::path& transactions_dir,
                                 const core::TransactionJournal& journal,
                                 const JournalWriteObserver& observe) {
  // The observer is optional, and calling an empty `std::function` would throw.
  auto passed = [&observe](JournalWritePoint point) {
    if (observe) observe(point);
  };
  const fs::path target = transactions_dir / core::journal_file_name(journal.session_id);
  const fs::path partial = transactions_dir / core::journal_partial_file_name(journal.session_id);
  // The text is made before the disk is touched, so a journal that cannot be encoded leaves the
  // existing files as they are.
  VD_TRY(const std::string text, core::transaction_journal_to_json(journal));

  std::error_code ec;
  // Removing a missing file is not an error, so a first write passes here. A partial left by a
  // stopped writer would make the creation below fail.
  fs::remove(partial, ec);
  if (ec) {
    return system_error(ec).context("cannot remove stale transaction journal " +
                                    path_text(partial));
  }
  passed(JournalWritePoint::StaleRemoved);

  auto created = platform::create_new_file(partial);
  if (!created) {
    return std::move(created).error().context("cannot create transaction journal " +
                                              path_text(partial));
  }
  platform::FileHandle file = std::move(created).value();
  passed(JournalWritePoint::PartialCreated);
  // Two writes, so that a writer can be stopped with half a record on disk.
  const std::size_t half = text.size() / 2;
  // For a text of 101 bytes this writes 50 and the second call the other 51. If the first fails,
  // the second is skipped and the shared check below reports it.
  auto written = file.write_all(text.data(), half);
  if (written) {
    passed(JournalWritePoint::HalfWritten);
    written = file.write_all(text.data() + half, text.size() - half);
  }
  if (!written) {
    return std::move(written).error().context("cannot write transaction journal " +
                                              path_text(partial));
  }
  passed(JournalWritePoint::Written);
  // The sync must precede the rename: otherwise a power cut could leave the journal's name on a
  // file whose content never reached the disk.
  auto synced = file.sync();
  if (!synced) {
    return std::move(synced).error().context("cannot sync transaction journal " +
                                             path_text(partial));
  }
  // Gives up the handle before the rename, since Windows can refuse to move a file that is still
  // open.
  file = platform::FileHandle();
  passed(JournalWritePoint::Synced);

  auto moved = platform::rename_replacing(partial, target);
  if (!moved) {
    return std::move(moved).error().context("cannot atomically replace transaction journal " +
                                            path_text(target));
  }
  passed(JournalWritePoint::Replaced);
  // The record is complete either way; without the flush a power cut may only bring back the
  // previous one.
  (void)platform::flush_folder(transactions_dir);
  passed(JournalWritePoint::FolderFlushed);
  return {};
}

Result<core::TransactionJournal> begin_transaction_journal(
    const fs::path& transactions_dir, std::string session_id, core::OperationKind kind,
    const core::DeviceFacts& facts, std::optional<fs::path> primary_backup_set) {
  core::TransactionJournal journal = core::new_transaction_journal(
      std::move(session_id), kind, facts, std::move(primary_backup_set), platform::unix_time_ms());
  // The journal is handed back only once it is on disk, so a caller that holds one can rely on the
  // record being there.
  VD_CHECK(write_transaction_journal(transactions_dir, journal));
  return journal;
}

Result<std::vector<core::ScannedJournal>> read_transaction_journals(
    const fs::path& transactions_dir) {
  const std::string folder_text = path_text(transactions_dir);
  std::error_code ec;
  fs::directory_iterator entries(transactions_dir, ec);
  if (ec) return system_error(ec).context("cannot inspect transaction directory " + folder_text);

  std::vector<core::ScannedJournal> journals;
  // A failed increment turns the iterator into the end iterator, so the loop just stops. The check
  // after the loop is what keeps a broken listing from passing as a complete one.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *entries;
    const fs::path& path = entry.path();
    // This filter comes before the checks that fail the scan, so a folder or link without the
    // `.json` ending does not block it.
    if (!is_unicode_name(path.filename()) || path.extension() != ".json") continue;

    // The kind as listed, links not followed. Anything but a plain file fails closed: a folder
    // or link here may hide the record that proves an unfinished write, and a device or FIFO
    // would not answer like a file.
    fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      return system_error(ec).context("cannot inspect an entry in transaction directory " +
                                      folder_text);
    }
    if (status.type() != fs::file_type::regular) return not_regular(path);

    auto bytes = platform::read_state_file(path, platform::kStateFileMaxBytes);
    if (!bytes) {
      return std::move(bytes).error().context("cannot read transaction journal " + path_text(path));
    }
    auto journal = core::transaction_journal_from_json(*bytes);
    if (!journal) {
      return std::move(journal).error().context("transaction journal " + path_text(path) +
                                                " is malformed");
    }
    // A record that parses but has another schema is an error, not a skip, because its fields may
    // not mean what the queries assume.
    if (journal->schema != core::kTransactionJournalSchema) {
      return Error("transaction journal " + path_text(path) + " uses unsupported schema " +
                   std::to_string(journal->schema) +
                   "; refusing to infer that recovery is unnecessary");
    }
    journals.emplace_back(path, std::move(journal).value());
  }
  if (ec) {
    return system_error(ec).context("cannot inspect an entry in transaction directory " +
                                    folder_text);
  }
  return journals;
}

Result<std::optional<core::UnfinishedInstall>> find_unfinished_install(
    const fs::path& transactions_dir, const std::optional<std::string>& device_id) {
  VD_TRY(auto journals, read_transaction_journals(transactions_dir));
  return core::select_unfinished_install(journals, device_id);
}

Status resolve_journals_by_restore(const fs::path& transactions_dir, const std::string& device_id,
                                   const std::string& session_id) {
  // The scan ends before the first rewrite, so an unreadable journal stops the call with nothing
  // changed, and replacing files cannot disturb the listing.
  VD_TRY(auto journals, read_transaction_journals(transactions_dir));
  for (const auto& [path, journal] : journals) {
    if (!core::proves_unfinished_root_write(journal, device_id)) continue;
    // The file to replace is named by the session id inside the resolved record, not by the
    // scanned `path`.
    VD_CHECK(write_transaction_journal(
        transactions_dir,
        core::resolved_by_restore(journal, session_id, platform::unix_time_ms())));
  }
  return {};
}

Result<std::optional<core::UnfinishedInstall>> scan_journal_blocking(const fs::path& state_folder,
                                                                     const std::string& device_id) {
  // Creating the folder first lets a fresh state folder give an empty scan instead of a
  // missing-directory error.
  VD_TRY(TransactionPaths paths, prepare_transaction_paths(state_folder));
  return find_unfinished_install(paths.transactions_dir, device_id);
}

}  // namespace vd::runtime

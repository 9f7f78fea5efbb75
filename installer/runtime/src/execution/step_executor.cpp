/*
 * Turns one plan step into work on the tablet or this computer and answers a closing detail or an
 * error. `execute_step` matches the transport to the step's kind, then `run_own_work` picks the
 * handler by the step's type. Handlers share a `StepContext`: downloads and backups file their
 * path and digest under a label in `c.artifacts`, and later uploads, restores and read-backs look
 * them up there, so those steps depend on the earlier ones having run. A passed rebind replaces
 * `c.facts`, which later steps read. The waits around a reboot use the context's clock and end
 * early on cancellation.
 */
#include "execution/step_executor.hpp"

#include <filesystem>
#include <stop_token>
#include <system_error>
#include <type_traits>

#include "base/quoting.hpp"
#include "execution/artifact_download.hpp"
#include "execution/backup_set.hpp"
#include "execution/backup_slot.hpp"
#include "execution/device_env.hpp"
#include "execution/download_rules.hpp"
#include "execution/lifecycle_outcomes.hpp"
#include "execution/local_hashing.hpp"
#include "execution/payload_check.hpp"
#include "execution/restore_check.hpp"
#include "execution/script_outcomes.hpp"
#include "execution/stage_recheck.hpp"
#include "execution/storage_settled.hpp"
#include "facts/inventory.hpp"
#include "plans/stock_plans.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace fs = std::filesystem;
namespace steps = core::steps;
namespace transports = core::transports;

namespace {

// A pause of a wait inside a step; the run's cancellation ends it early with the cancel text.
Status pause(StepContext& c, std::chrono::steady_clock::duration duration) {
  // Declared before the subscription so that it is destroyed after it: the callback holds a
  // reference to this object.
  std::stop_source stop;
  std::optional<OperationCancelToken::Subscription> woken;
  if (c.execution.cancel)
    woken.emplace(c.execution.cancel->subscribe([&stop] { stop.request_stop(); }));
  // Asked after subscribing, so a cancel that came just before the subscription is not slept
  // through.
  if (c.execution.cancelled()) return OperationCancelToken::cancelled_error();
  // A false answer means the sleep was cut short. The second test catches a cancel that arrives
  // just as the time runs out.
  if (!c.clock.sleep_until(c.clock.now() + duration, stop.get_token()) || c.execution.cancelled()) {
    return OperationCancelToken::cancelled_error();
  }
  return {};
}

std::string letter(core::Slot slot) { return std::string(core::slot_text(slot)); }

// Decimal megabytes rounded down: 1,999,999 bytes show as "1".
std::string mb(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000); }

Status cancelled_check(const ExecutionContext& context) {
  if (context.cancelled()) return OperationCancelToken::cancelled_error();
  return {};
}

// For commands without a marker of their own: the outcome comes from `last_line_after_success`,
// which also gives the closing detail.
Result<std::string> plain_remote_command(const transports::Exec& exec, StepContext& c) {
  VD_TRY(CommandOutput output,
         c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter)));
  return last_line_after_success(output);
}

Result<std::string> rebind(const steps::Rebind& step, const transports::Exec& exec,
                           StepContext& c) {
  report_step_progress(c.reporter, "opening a fresh tablet connection for the safety re-check");
  c.execution.log("safety_recheck_reconnect_started", {{"reason", "fresh_session_boundary"}});
  // The facts must come from a new session, so a failed reconnect ends the step before the
  // inventory is read.
  Status reconnected = c.device.reconnect();
  if (!reconnected) {
    return std::move(reconnected)
        .error()
        .context("opening a fresh SSH session for the safety re-check");
  }
  report_step_progress(c.reporter, "Reading tablet identity, slots, battery and update state");
  VD_TRY(CommandOutput output,
         c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter)));
  VD_TRY(std::string text, checked_stdout(output));
  VD_TRY(core::DeviceFacts fresh, core::parse_inventory(text));
  // Compares what the plan expected with what the tablet says now, along with the plan's needs for
  // free home space and prepared stock.
  VD_CHECK(core::recheck_device_facts(step.expected, fresh, step.requirements.required_home_bytes,
                                      step.requirements.prepared_stock));
  // Stored after the re-check has passed; a failed rebind leaves the earlier facts in place for
  // the context.
  c.facts = std::move(fresh);
  return std::string("same tablet; all safety gates still hold");
}

// A file the user picked and a file fetched by URL end the same way, as an artifact tied to the
// plan's digest, so later steps need not know where it came from.
Result<std::string> download(const steps::Download& step, StepContext& c) {
  VerifiedArtifact artifact;
  if (step.local_path) {
    const fs::path& path = *step.local_path;
    report_step_progress(c.reporter, "verifying the file on this computer", 0.0);
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(path, ec);
    if (ec) return Error::from_errno(ec.value());
    // The size is compared before hashing, so a file of the wrong length is refused without being
    // read through.
    if (length != step.size_bytes) {
      return Error(platform::path_text(path) + " is " + std::to_string(length) +
                   " bytes, expected exactly " + std::to_string(step.size_bytes));
    }
    VD_TRY(std::string digest, core::local_artifact_read_context(
                                   hash_local_file(path, LocalHashProgress::Verifying, &c.reporter),
                                   platform::path_text(path)));
    // The plan was made with the digest of the file as chosen; different bytes of the same length
    // are caught here.
    if (digest != step.sha256) {
      return Error(platform::path_text(path) +
                   " has changed since it was chosen. Pick the files again so the digests match "
                   "what will be written.");
    }
    artifact = {path, step.sha256};
  } else {
    // The lambda is called on the spot so that a failure to create the client and a failure of the
    // download both get the artifact's name as context.
    VD_TRY(fs::path fetched, core::download_error_context(
                                 [&]() -> Result<fs::path> {
                                   VD_TRY(HttpsClient client,
                                          create_artifact_client(c.https_seams));
                                   return download_artifact(c.execution, c.reporter, step.url,
                                                            step.sha256, step.size_bytes, client);
                                 }(),
                                 step.artifact));
    artifact = {std::move(fetched), step.sha256};
  }
  // This one label gets a further check of its contents. It comes before the artifact is filed, so
  // a refused payload cannot be picked up by a later step.
  if (step.artifact == "host payload") {
    report_step_progress(c.reporter, "checking payload ownership and permissions");
    auto checked = unsafe_host_payload_error(run_blocking_payload_check(artifact.path));
    if (!checked) return std::move(checked).error();
  }
  // A repeated step replaces the earlier entry under the same label.
  c.artifacts.insert_or_assign(step.artifact, std::move(artifact));
  return std::string("verified");
}

// The key under which a fresh backup and a checked older backup are both filed, such as "stock
// root b". The restore steps look up the label named in the plan, so the two spellings have to
// agree.
std::string stock_root_label(core::Slot slot) { return "stock root " + letter(slot); }

Result<std::string> backup_slot(const steps::BackupSlot& step, StepContext& c) {
  std::string sha256;
  // The digest comes back through the pointer and is filed below with the image path, ready for a
  // restore in the same run.
  VD_TRY(fs::path folder, run_backup_slot(c.device, c.execution.backup_folder, c.facts,
                                          {step.slot, step.partition, step.size_bytes},
                                          backup_read_progress(c.reporter), &sha256));
  c.artifacts.insert_or_assign(
      stock_root_label(step.slot),
      VerifiedArtifact{folder / core::backup_image_file_name(step.slot), sha256});
  return "backup verified in " + platform::path_text(folder);
}

Result<std::string> verify_restore_backup(const steps::VerifyRestoreBackup& step, StepContext& c) {
  report_step_progress(c.reporter, core::kRestoreCheckProgress);
  VD_TRY(VerifiedArtifact backup,
         check_restore_backup(step.primary_set, step.expected, step.size_bytes, step.slot));
  // Filed under the same key as `backup_slot` uses, so the restore steps work alike with a new
  // backup and with one the user chose.
  c.artifacts.insert_or_assign(stock_root_label(step.slot), std::move(backup));
  return std::string(core::kRestoreCheckDone);
}

template <class CloneStep, class Transport>
Status clone_binding(const CloneStep& step, const Transport& t, const StepContext& c) {
  // Holds the plan's slots and size against the tablet's facts and the transport's partitions and
  // byte count. Cloning and comparing both call it, so each one refuses a mismatch before touching
  // a partition.
  return core::check_root_clone_binding(c.facts, step.source_slot, step.target_slot,
                                        t.source_partition, t.target_partition, t.byte_count,
                                        step.size_bytes);
}

Result<std::string> clone_stock_root(const steps::CloneStockRoot& step,
                                     const transports::CloneBlockDevice& t, StepContext& c) {
  VD_CHECK(clone_binding(step, t, c));
  // Success here means the copy ran to its end; whether the two roots are equal is settled by
  // `verify_cloned_root`.
  VD_CHECK(c.device.clone_block_device(t.source_partition, t.target_partition, t.byte_count,
                                       clone_progress(c.reporter)));
  return std::string("inactive root cloned; full comparison still required");
}

Result<std::string> verify_cloned_root(const steps::VerifyClonedRoot& step,
                                       const transports::CompareBlockDevices& t, StepContext& c) {
  VD_CHECK(clone_binding(step, t, c));
  // Both partitions are hashed over the same byte count, one after the other, and just the digests
  // are compared, so no partition data has to be brought here for the comparison.
  VD_TRY(std::string source, c.device.hash_block_device(t.source_partition, t.byte_count,
                                                        running_root_hash_progress(c.reporter)));
  VD_TRY(std::string target, c.device.hash_block_device(t.target_partition, t.byte_count,
                                                        cloned_root_hash_progress(c.reporter)));
  if (source != target) {
    return Error("inactive slot " + letter(step.target_slot) +
                 " does not match running stock slot " + letter(step.source_slot) +
                 "; do not boot it");
  }
  return std::string("both full roots have the same SHA-256 digest");
}

Result<const VerifiedArtifact*> backup_artifact(const std::string& label, const StepContext& c) {
  auto found = c.artifacts.find(label);
  if (found == c.artifacts.end()) {
    return Error("the verified backup artifact '" + label + "' is missing");
  }
  // The pointer leads into `c.artifacts`, so the entry has to stay there while the caller uses it.
  return &found->second;
}

Result<std::string> restore_inactive_root(const steps::RestoreInactiveRoot& step,
                                          const transports::StreamToBlockDevice& t,
                                          StepContext& c) {
  // Tested before the backup is opened or anything is written: the plan and the transport each
  // carry the size, and a write with the wrong one would cut the image short or run past it.
  if (t.expect_bytes != step.size_bytes) {
    return Error("restore plan and transport disagree about the partition size");
  }
  VD_TRY(const VerifiedArtifact* backup, backup_artifact(step.backup_artifact, c));
  // One open file for the length, the re-hash and the write: whatever is put at the path once it
  // is open never reaches the slot.
  auto reading = [&](Error error) {
    return std::move(error).context("reading " + platform::path_text(backup->path));
  };
  auto image = platform::open_regular_local_file(backup->path);
  if (!image) return reading(std::move(image).error());
  auto info = platform::inspect_open_file(*image);
  if (!info) return reading(std::move(info).error());
  // A quick test of the open file before the long hash.
  if (info->size != step.size_bytes) {
    return Error("the verified backup changed size before restore");
  }
  auto digest =
      hash_local_file(*image, info->size, LocalHashProgress::RecheckingBackup, &c.reporter);
  if (!digest) return reading(std::move(digest).error());
  // Compared with the digest filed when the backup was made or checked, so a file altered since
  // then stops the restore before the first byte is written.
  if (*digest != backup->sha256) return Error("the verified backup changed after it was checked");
  // Hashing has moved the position in the open file; without the rewind the write would not start
  // at byte 0.
  if (Status rewound = image->rewind(); !rewound) return reading(std::move(rewound).error());
  // Sets the bar to one third between the re-hash and the write.
  report_step_progress(c.reporter, "writing only inactive " + t.partition, 1.0 / 3.0);
  VD_TRY(std::uint64_t sent, c.device.write_block_device(t.partition, *image, step.size_bytes,
                                                         restore_write_progress(c.reporter)));
  // A shorter transfer leaves the slot part old and part new, so it fails the step even though the
  // write itself reported no error.
  if (sent != step.size_bytes) {
    return Error("restore sent " + std::to_string(sent) + " bytes, expected exactly " +
                 std::to_string(step.size_bytes));
  }
  return std::string("inactive stock root written; read-back still required");
}

Result<std::string> verify_restored_root(const steps::VerifyRestoredRoot& step,
                                         const transports::HashBlockDevice& t, StepContext& c) {
  if (t.byte_count != step.size_bytes) {
    return Error("restore plan and read-back disagree about the partition size");
  }
  VD_TRY(const VerifiedArtifact* backup, backup_artifact(step.backup_artifact, c));
  // Reads the written partition back in full. Its digest is held against the one filed with the
  // backup, so the image on this computer is not read again.
  VD_TRY(std::string digest,
         c.device.hash_block_device(t.partition, t.byte_count,
                                    restored_hash_progress(c.reporter, t.partition)));
  if (digest != backup->sha256) {
    return Error("restored slot " + letter(step.slot) +
                 " failed its full read-back hash; do not select or boot it");
  }
  return std::string("full partition read back and matched the backup");
}

Status stage(StepContext& c, const std::string& label, std::string_view destination,
             const std::string& sha256, double start, double end) {
  // `start` and `end` are this file's share of the step's progress, so several files staged in a
  // row can fill one bar.
  return stage_verified_artifact(
      c.reporter, c.device, c.artifacts,
      StagingRequest{label, std::string(destination), sha256, core::kFixedFileMode, start, end});
}

Status send_device_env(StepContext& c, const std::map<std::string, std::string>& env) {
  // Rendered before the upload: values that cannot be rendered end the step with nothing sent.
  VD_TRY(std::string text, core::render_device_env(env));
  return c.device.upload_bytes_verified(core::kDeviceEnvPath, text, core::kDeviceEnvMode);
}

// Stages what the script reads, shows its progress text, runs it and judges its output.
template <class Stage>
Result<std::string> script_step(const core::Step& step, const transports::Exec& exec,
                                StepContext& c, Stage&& staging) {
  // Staging comes first because the script reads the staged files. If it fails, the script is not
  // started.
  VD_CHECK(staging());
  // Shown after staging, whose own progress reports would otherwise replace it.
  if (auto text = script_progress_text(step)) report_step_progress(c.reporter, *text);
  VD_TRY(CommandOutput output,
         c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter)));
  return judge_script_outcome(step, output);
}

Status stage_composed_root_checks(const steps::VerifyComposedRoot& s, StepContext& c) {
  auto found = c.artifacts.find(s.payload_artifact);
  if (found == c.artifacts.end()) return Error(s.payload_artifact + " was not downloaded");
  const fs::path path = found->second.path;
  report_step_progress(c.reporter, "listing what the payload installed");
  // The manifests below are built from this file, so it is hashed again first. With other bytes at
  // the path, the slot would be compared with a list that does not describe what was installed.
  VD_TRY(std::string digest,
         core::local_artifact_read_context(hash_local_file(path, LocalHashProgress::None, nullptr),
                                           platform::path_text(path)));
  if (digest != s.payload_sha256) {
    return Error(s.payload_artifact +
                 " changed after it was verified; refusing to use it for read-back verification");
  }
  // The root is composed by now: the refusal is the check's own.
  VD_TRY(core::PayloadManifests manifests, run_blocking_payload_check(path));
  // The script needs two lists, one of files and one of permissions; a failure to send either one
  // ends the step before the command runs.
  VD_CHECK(c.device.upload_bytes_verified(core::kPayloadManifestPath, manifests.file_manifest,
                                          core::kFixedFileMode));
  return c.device.upload_bytes_verified(core::kPayloadPermissionsPath,
                                        manifests.permission_manifest, core::kFixedFileMode);
}

template <class StorageStep>
Result<std::string> storage_step(const StorageStep& s, const transports::Exec& exec, bool replace,
                                 core::StorageStep which, StepContext& c) {
  report_step_progress(c.reporter, core::storage_progress_detail(which, replace, s.size_bytes));
  // The command's status is not judged at this point; the parser below weighs it together with the
  // output.
  VD_TRY(CommandOutput output,
         c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter)));
  auto outcome = core::parse_storage_outcome(output.exit_status, output.stdout_text);
  // Logged before the error returns, so a failed outcome leaves an entry too. `Absent` fills the
  // argument when nothing could be parsed, with the flag before it marking the failure.
  log_storage_settled(c.execution.logger, replace, output.stdout_text, output.exit_status,
                      !outcome.ok(), outcome ? *outcome : core::StorageOutcome::Absent);
  if (!outcome) return std::move(outcome).error();
  return core::storage_step_detail(which, *outcome);
}

Result<std::string> remove_android_runtime(const steps::RemoveAndroidRuntime& s,
                                           const transports::Exec& exec, StepContext& c) {
  VD_TRY(std::string channel, core::removal_runtime_channel(c.facts));
  // The command deletes what it names, so the plan's folder must be the one that follows from the
  // tablet's own facts. A channel of "main" passes with "/home/root/.local/share/verdane/main" and
  // with no other path.
  if ("/home/root/.local/share/verdane/" + channel != s.runtime_root) {
    return Error("Android cleanup target is not bound to the reviewed tablet");
  }
  c.execution.log("android_runtime_removal_started",
                  {{"runtime_channel", channel}, {"delete_android_data", s.delete_user_data}});
  VD_TRY(CommandOutput output,
         c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter)));
  VD_CHECK(checked_stdout(output));
  // A zero status is not enough: the output must also bear out the removal, including that of the
  // user data when the plan asks for it.
  VD_CHECK(core::check_runtime_removal_output(output.stdout_text, s.delete_user_data));
  c.execution.log(
      "android_runtime_removal_verified",
      {{"runtime_channel", channel}, {"userdata_absence_verified", s.delete_user_data}});
  return std::string(core::runtime_removal_detail(s.delete_user_data));
}

// One verified host file to the tablet: bound to the plan's digest, hashed again, then sent.
Result<std::string> upload_verified_artifact(StepContext& c, const std::string& label,
                                             const std::string& sha256,
                                             const transports::UploadFile& t) {
  auto found = c.artifacts.find(label);
  if (found == c.artifacts.end()) return Error(label + " was not downloaded");
  // Compares two recorded digests without reading the file. It catches a plan that names one file
  // while the context holds another under the same label.
  if (found->second.sha256 != sha256)
    return Error(label + " is not bound to the signed plan digest");
  VD_CHECK(cancelled_check(c.execution));
  const fs::path path = found->second.path;
  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(path));
  std::error_code ec;
  // Needed for the progress text and fraction; the digest decides whether the content is right.
  const std::uint64_t length = fs::file_size(path, ec);
  if (ec) return Error::from_errno(ec.value());
  // Hashing fills the first 0.3 of the bar: 500 of 1000 MB gives 0.15. The lower bound of 1 on the
  // length keeps an empty file from dividing by zero.
  VD_TRY(std::string digest, hash_open_file(file, [&](std::uint64_t done) {
           report_step_progress(c.reporter,
                                "checking " + label + ": " + mb(done) + " of " + mb(length) + " MB",
                                0.3 * static_cast<double>(done) /
                                    static_cast<double>(std::max<std::uint64_t>(length, 1)));
         }));
  // Cancellation is asked between the long phases, so a cancel during hashing stops the step
  // before the transfer starts.
  VD_CHECK(cancelled_check(c.execution));
  if (digest != sha256)
    return Error(label + " changed after it was verified; refusing to upload it");
  // The expected digest goes along with the path, so the transfer can be checked against the plan.
  VD_CHECK(c.device.upload_to_tablet(path, t.destination, t.mode, sha256,
                                     verified_upload_progress(c.reporter, label)));
  VD_CHECK(cancelled_check(c.execution));
  report_step_progress(c.reporter, "transfer complete; digest verified on the tablet", 0.98);
  return std::string("installed and verified");
}

Result<std::string> stage_slot_tool(const steps::StageSlotTool& s, const transports::UploadFile& t,
                                    StepContext& c) {
  // Asking the tablet first makes the step repeatable: a tool with the right digest is left alone,
  // and a missing or different one is uploaded.
  VD_TRY(std::optional<std::string> present, c.device.remote_file_sha256(t.destination));
  if (present && *present == s.sha256) return std::string("already present and verified");
  return upload_verified_artifact(c, s.artifact, s.sha256, t);
}

Result<std::string> install_runtime_asset(const steps::InstallRuntimeAsset& s,
                                          const transports::UploadFile& t, StepContext& c) {
  VD_TRY(std::optional<std::string> present, c.device.remote_file_sha256(t.destination));
  if (present && *present == s.sha256) return std::string("already present and verified");
  // A different file at the destination is kept under a name made from its own digest. With a
  // digest of "abc", "/opt/lib/app.so" moves to "/opt/lib/rollback-abc.so".
  if (present) {
    std::string destination = t.destination;
    // Only this copy is changed, to find the folder and the name; the move below still uses the
    // destination as the plan gives it.
    for (char& ch : destination) {
      if (ch == '\\') ch = '/';
    }
    const std::size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    std::string aside = folder + "rollback-" + *present;
    // The extension is kept. A name such as ".env", whose one dot is its first character, counts
    // as having none.
    if (dot != std::string::npos && dot != 0) aside += name.substr(dot);
    VD_TRY(CommandOutput moved, c.device.run_command("mv " + core::shell_quote(t.destination) +
                                                     " " + core::shell_quote(aside)));
    // A failed move ends the step here, before an upload could replace the old file.
    VD_CHECK(checked_stdout(moved));
  }
  return upload_verified_artifact(c, s.artifact, s.sha256, t);
}

// The slot the tablet runs from, or nothing when it cannot be asked now.
std::optional<std::string> running_slot_text(StepContext& c) {
  auto output = c.device.run_command("cat " + core::shell_quote(c.facts.lpgpr_dir + "/root_part"));
  // A lost connection and a failed command both give nothing, which the waiting loops treat as
  // "not back yet" and try again.
  if (!output || output->exit_status != 0) return std::nullopt;
  // Trimmed because the callers compare it with a bare slot letter, and a line break at the end
  // would make the same slot look different.
  return std::string(trim_unicode_space(output->stdout_text));
}

Result<std::string> boot_android(const steps::BootAndroid& s, const transports::Exec& exec,
                                 StepContext& c) {
  report_step_progress(c.reporter, "preparing one-time access for the post-reboot health check");
  // Prepared while the tablet still answers, because the loop below depends on getting back in
  // after the restart.
  Status staged = c.device.stage_temporary_reboot_access();
  if (!staged) {
    return std::move(staged).error().context("could not prepare one-time post-reboot access");
  }
  // The result is kept whole, not returned on error: a restart can break the connection before the
  // command answers, so a failed call may still mean success.
  auto run = c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter));
  const bool connection_ended_first = !run.ok();
  // Without proof of a queued restart the temporary access is taken away and the step fails. The
  // result of that removal is ignored, so that the boot error is the one reported.
  if (!core::restart_requested(connection_ended_first,
                               run.ok() ? std::string_view(run->stdout_text) : "")) {
    (void)c.device.remove_temporary_reboot_access();
    return Error(
        "the selector/reboot transaction did not prove reboot was queued; its rollback trap should "
        "restore stock, but selector state must be inspected before retrying");
  }
  // Requested with the connection still up: the script said so itself.
  const bool restart_confirmed = !connection_ended_first;
  c.execution.log("boot_transaction_ended", {{"restart_confirmed", restart_confirmed},
                                             {"connection_ended_first", connection_ended_first}});
  report_step_progress(c.reporter,
                       restart_confirmed
                           ? "Restart requested; waiting for the USB connection to return"
                           : "The connection closed while the restart was requested; waiting to "
                             "see which system starts");
  // The old session ends with the system that is shutting down; the loop opens a new one.
  c.device.close();
  // Counted from here, so the first pause of 10 seconds is part of the timeout. If the attempts
  // took no time, a timeout of 60 seconds would give tries at 10, 15 and so on up to 60.
  const auto deadline = c.clock.now() + std::chrono::seconds(s.timeout_s);
  report_step_progress(c.reporter,
                       "rebooting; if the stock passcode pad appears, unlock it on the tablet "
                       "(never enter the passcode here)");
  // Gives the tablet time to go down, so that the first reconnect is less likely to reach the
  // system that is about to stop.
  VD_CHECK(pause(c, std::chrono::seconds(10)));
  const std::string android = letter(s.android_slot);
  for (;;) {
    report_step_progress(
        c.reporter,
        "waiting for the tablet to come back; unlock the stock passcode pad on the "
        "tablet if shown");
    // A failed reconnect is normal while the tablet boots, so it leads to the next round and not
    // to an error.
    if (c.device.reconnect()) {
      if (auto running = running_slot_text(c)) {
        // The temporary access stays in place on this path; `confirm_android_healthy` removes it
        // once Android answers as healthy.
        if (*running == android) return "back on slot " + *running;
        (void)c.device.remove_temporary_reboot_access();
        // The same slot reading has two meanings. After a confirmed restart the tablet fell back
        // from Android; without confirmation the restart into Android may not have happened at
        // all.
        if (restart_confirmed) {
          return Error("the tablet came back on slot " + *running + " instead of slot " + android +
                       ". It fell back to the stock system; Android did not take.");
        }
        return Error(
            "the restart into Android was not confirmed before the tablet stopped answering, and "
            "the tablet is running stock slot " +
            *running + ". Android slot " + android + " was not started; nothing else was changed.");
      }
    }
    // Tested after the attempt, so a tablet that returns right at the deadline is still
    // recognised.
    if (c.clock.now() >= deadline) {
      return Error("the tablet did not come back within " + std::to_string(s.timeout_s) +
                   "s. If it stays dark, use the documented forced-restart procedure. This first "
                   "boot was armed for one attempt, so the restart will select the untouched "
                   "stock slot if Android was not acknowledged healthy.");
    }
    VD_CHECK(pause(c, std::chrono::seconds(5)));
  }
}

Result<std::string> confirm_android_healthy(const steps::ConfirmAndroidHealthy& s,
                                            const transports::Exec& exec, StepContext& c) {
  // A new timeout for this step; time spent waiting in `boot_android` does not count against it.
  const auto deadline = c.clock.now() + std::chrono::seconds(s.timeout_s);
  const std::string android = letter(s.android_slot);
  for (;;) {
    report_step_progress(
        c.reporter,
        "waiting for Android to come up; unlock the stock passcode pad on the tablet if shown");
    // A new connection is opened in each round, so a session that broke while Android was starting
    // does not hold up the wait.
    if (c.device.reconnect()) {
      if (auto running = running_slot_text(c)) {
        // Once the tablet runs another slot, more waiting cannot make Android healthy there, so
        // the step fails at once rather than at the deadline.
        if (*running != android) {
          return Error("the tablet returned to stock slot " + *running +
                       " before Android became healthy. The inactive Android slot recorded a "
                       "boot failure; preserve the diagnostic log and do not retry until the "
                       "cause is fixed.");
        }
        auto health =
            c.device.run_command_observed(exec.command, stage_observer_progress(c.reporter));
        // A command that could not run and an answer that is not healthy are treated alike: both
        // wait for the next round until the deadline.
        if (health && core::parse_health_answer(health->exit_status, health->stdout_text).healthy) {
          report_step_progress(c.reporter, "Android is healthy; removing one-time reboot access");
          Status removed = c.device.remove_temporary_reboot_access();
          // Access left behind fails the step even though Android is healthy, so success also
          // means that the access was removed.
          if (!removed) {
            return std::move(removed).error().context(
                "could not remove one-time post-reboot access");
          }
          return std::string("host stack and Android framework acknowledged");
        }
      }
    }
    if (c.clock.now() >= deadline) {
      return Error("Android did not report healthy within " + std::to_string(s.timeout_s) +
                   "s. Its failure counter was not acknowledged; preserve the log and restart "
                   "once to let the one-attempt first-boot guard select untouched stock.");
    }
    // The pause is also where a cancel is noticed, and its error ends the loop.
    VD_CHECK(pause(c, std::chrono::seconds(5)));
  }
}

// The kind's own work, with the transport already known to be its own.
Result<std::string> run_own_work(const core::Step& step, const core::StepTransport& transport,
                                 StepContext& c) {
  // Null for kinds whose transport is not a command. The branches that dereference it belong to
  // kinds for which `execute_step` has already matched an `Exec`, and the same matching covers the
  // other `as` calls.
  const auto* exec = transport.as<transports::Exec>();
  return std::visit(
      [&](const auto& s) -> Result<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, steps::Rebind>) {
          return rebind(s, *exec, c);
        } else if constexpr (std::is_same_v<T, steps::Download>) {
          return download(s, c);
        } else if constexpr (std::is_same_v<T, steps::BackupSlot>) {
          return backup_slot(s, c);
        } else if constexpr (std::is_same_v<T, steps::VerifyRestoreBackup>) {
          return verify_restore_backup(s, c);
        } else if constexpr (std::is_same_v<T, steps::CloneStockRoot>) {
          return clone_stock_root(s, *transport.as<transports::CloneBlockDevice>(), c);
        } else if constexpr (std::is_same_v<T, steps::VerifyClonedRoot>) {
          return verify_cloned_root(s, *transport.as<transports::CompareBlockDevices>(), c);
        } else if constexpr (std::is_same_v<T, steps::RestoreInactiveRoot>) {
          return restore_inactive_root(s, *transport.as<transports::StreamToBlockDevice>(), c);
        } else if constexpr (std::is_same_v<T, steps::VerifyRestoredRoot>) {
          return verify_restored_root(s, *transport.as<transports::HashBlockDevice>(), c);
        } else if constexpr (std::is_same_v<T, steps::PrepareStock> ||
                             std::is_same_v<T, steps::RestoreStockPolicy> ||
                             std::is_same_v<T, steps::UnmaskUpdater>) {
          // These three kinds need no staging and no marker; the command's status decides.
          return plain_remote_command(*exec, c);
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveRoot>) {
          return script_step(step, *exec, c, [&] {
            return stage(c, s.writers_artifact, core::kBootWritersPath, s.writers_sha256, 0.0,
                         0.25);
          });
        } else if constexpr (std::is_same_v<T, steps::NormalizeInactiveFilesystem> ||
                             std::is_same_v<T, steps::VerifyInactiveFilesystem>) {
          // Nothing to send: these scripts need no file from this computer, so the staging call
          // simply succeeds.
          return script_step(step, *exec, c, [] { return ok_status(); });
        } else if constexpr (std::is_same_v<T, steps::ComposeAndroidRoot>) {
          return script_step(step, *exec, c, [&]() -> Status {
            // The two files share one bar, 0 to 0.05 for the writers and 0.05 to 0.65 for the
            // payload. The environment follows without a share of its own.
            VD_CHECK(
                stage(c, s.writers_artifact, core::kBootWritersPath, s.writers_sha256, 0.0, 0.05));
            VD_CHECK(stage(c, s.payload_artifact, core::kPayloadArchivePath, s.payload_sha256, 0.05,
                           0.65));
            return send_device_env(c, s.device_env);
          });
        } else if constexpr (std::is_same_v<T, steps::VerifyComposedRoot>) {
          return script_step(step, *exec, c, [&] { return stage_composed_root_checks(s, c); });
        } else if constexpr (std::is_same_v<T, steps::VerifyInstalledAndroid>) {
          return script_step(step, *exec, c, [&]() -> Status {
            // Here the two lists come ready-made in the plan, so no payload has to be present on
            // this computer, unlike in `stage_composed_root_checks`.
            VD_CHECK(c.device.upload_bytes_verified(core::kPayloadManifestPath, s.payload_manifest,
                                                    core::kFixedFileMode));
            VD_CHECK(c.device.upload_bytes_verified(core::kPayloadPermissionsPath,
                                                    s.payload_permissions, core::kFixedFileMode));
            return send_device_env(c, s.device_env);
          });
        } else if constexpr (std::is_same_v<T, steps::SettleExistingAndroidStorage>) {
          return storage_step(s, *exec, s.replace, core::StorageStep::Settle, c);
        } else if constexpr (std::is_same_v<T, steps::CreateAndroidStorage>) {
          // Creating has no replace choice, so false is passed for both the progress text and the
          // log.
          return storage_step(s, *exec, false, core::StorageStep::Create, c);
        } else if constexpr (std::is_same_v<T, steps::RemoveAndroidRuntime>) {
          return remove_android_runtime(s, *exec, c);
        } else if constexpr (std::is_same_v<T, steps::StageSlotTool>) {
          return stage_slot_tool(s, *transport.as<transports::UploadFile>(), c);
        } else if constexpr (std::is_same_v<T, steps::InstallRuntimeAsset>) {
          return install_runtime_asset(s, *transport.as<transports::UploadFile>(), c);
        } else if constexpr (std::is_same_v<T, steps::BootAndroid>) {
          return boot_android(s, *exec, c);
        } else {
          // A step type added without a branch of its own stops the build here instead of running
          // as a health check.
          static_assert(std::is_same_v<T, steps::ConfirmAndroidHealthy>);
          return confirm_android_healthy(s, *exec, c);
        }
      },
      step.value);
}

}  // namespace

bool marker_anywhere(const CommandOutput& output, std::string_view marker) {
  // Finds the marker inside a longer line too, and an empty marker would match whatever the output
  // is.
  return output.stdout_text.find(marker) != std::string::npos;
}

Result<std::string> last_line_after_success(const CommandOutput& output) {
  // A command that did not succeed returns its error here, before its last line is looked at.
  VD_TRY(std::string trimmed, checked_stdout(output));
  return core::last_line_detail(trimmed);
}

// Gives the position, within the transport variant, of the one transport that a kind's handler can
// work with. `run_own_work` relies on this table when it dereferences the transport, so a change
// there has to be matched here.
std::optional<std::size_t> own_transport_index(core::StepKind kind) {
  using K = core::StepKind;
  // Builds an empty transport of the tag's type and asks the variant for its position, so the
  // numbers follow the variant when its alternatives are reordered.
  auto index = [](auto tag) {
    return static_cast<std::size_t>(core::StepTransport(decltype(tag){}).value.index());
  };
  switch (kind) {
    case K::Download:
      // A download works from the step's own path or URL and ignores the transport, so there is no
      // index to match.
      return std::nullopt;
    case K::BackupSlot:
      return index(transports::ReadBlockDevice{});
    case K::VerifyRestoreBackup:
      return index(transports::Local{});
    case K::CloneStockRoot:
      return index(transports::CloneBlockDevice{});
    case K::VerifyClonedRoot:
      return index(transports::CompareBlockDevices{});
    case K::RestoreInactiveRoot:
      return index(transports::StreamToBlockDevice{});
    case K::VerifyRestoredRoot:
      return index(transports::HashBlockDevice{});
    case K::StageSlotTool:
    case K::InstallRuntimeAsset:
      return index(transports::UploadFile{});
    default:
      // Kinds not named above run a command. A new kind with another transport needs its own case,
      // or it would be matched to `Exec`.
      return index(transports::Exec{});
  }
}

Result<std::string> execute_step(const core::Step& step, const core::StepTransport& transport,
                                 StepContext& context) {
  // Handled first because `own_transport_index` answers nothing for a download, and the next line
  // dereferences that answer.
  if (step.kind() == core::StepKind::Download) return run_own_work(step, transport, context);
  if (transport.value.index() == *own_transport_index(step.kind())) {
    return run_own_work(step, transport, context);
  }
  // A command given to a transfer kind runs as what it is: a command whose status decides.
  if (const auto* exec = transport.as<transports::Exec>()) {
    // The kind's own checks and its marker do not apply on this path; the detail is the last line
    // of the output.
    return plain_remote_command(*exec, context);
  }
  // What is left is a transport that is neither the kind's own nor a command. It is refused before
  // anything is sent to the tablet.
  return Error("no executor for " + step.title() + " / " + transport.debug_form());
}

}  // namespace vd::runtime

/*
 * Turns an address, a digest and a declared size into a file in the downloads folder. run() tries
 * the cached copy, takes the length of a partial file as its starting offset, then repeats pass()
 * until the offset reaches the declared size and verify() can hash the whole file and rename it.
 * Within a pass, accept() judges status and headers and opens the partial file, while flush()
 * appends gathered body bytes and advances the offset. Offset, validator and attempt count outlive
 * a pass, so the next request continues from what was last written.
 */
#include "execution/artifact_download.hpp"

#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "catalog/fetch.hpp"
#include "execution/artifact_download_rules.hpp"
#include "execution/download_files.hpp"
#include "execution/download_retry.hpp"
#include "execution/download_rules.hpp"
#include "execution/local_hashing.hpp"
#include "platform/files.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The client hands over a TLS record at a time; those are gathered into writes of up to this size
// (larger writes measured slower against the page cache's write-back), and written sooner when the
// transfer slows, so that a slow link still shows steady progress.
constexpr std::size_t kWritePieceBytes = 65536;
// Age is measured from the last write and tested when data arrives, so no timer is involved: a
// link giving 10,000 bytes per 200 ms still writes and reports about five times a second.
constexpr std::chrono::milliseconds kWritePieceAge{200};

// Stops at the largest value instead of wrapping. A wrapped offset would look small and slip past
// the comparison with the declared size in flush().
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The download cache's own files and folder on this computer.
Error fs_error(const std::error_code& ec, const std::string& what) {
  return platform::host_storage_failure(Error::from_errno(ec.value()).context(what));
}

// For clean-up on paths that already have an outcome to return: a failed delete must not replace
// that error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A file that is already absent counts as success, because fs::remove sets no error code for it.
Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fs_error(ec, "cannot delete " + platform::path_text(path));
  return {};
}

// The client's failure without the artifact's address (which may carry signed query tokens).
Error without_address(const Error& error, const std::vector<std::string>& addresses) {
  // Every link of the chain is cleaned, then the chain is rebuilt from the last entry (the root
  // cause) outwards, which keeps the order of the contexts. The chain must not be empty.
  std::vector<std::string> chain = error.chain();
  for (std::string& text : chain) {
    for (const std::string& address : addresses) {
      // An empty string is found at position 0 every time and erasing it changes nothing, so the
      // inner loop would never end.
      if (address.empty()) continue;
      // The longer form goes first: "timed out for url (X)" becomes "timed out", whereas erasing
      // the bare address first would leave " for url ()" behind.
      for (std::string form : {" for url (" + address + ")", address}) {
        for (std::size_t at; (at = text.find(form)) != std::string::npos;)
          text.erase(at, form.size());
      }
    }
  }
  Error out(chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

Error status_error_without_address(const HttpResponse& response) {
  return without_address(http_status_error(response), {response.url});
}

// What run() does after a pass: Again loops at once, Retry waits first, Final ends the download.
// Final must carry an error, since run() dereferences it unchecked. accept() also uses Again with
// the reason "body" to tell pass() that the body is wanted.
struct Outcome {
  enum Kind { Again, Retry, Final } kind = Again;
  std::string reason;          // for Retry
  std::optional<Error> error;  // for Final
};

// State of one download_artifact() call. The context, reporter and client are held by reference
// and must outlive it; the address and digest are copied.
class Download {
 public:
  Download(const ExecutionContext& context, StepProgressReporter& reporter, std::string_view url,
           std::string_view sha256, std::uint64_t declared, HttpsClient& client,
           std::chrono::milliseconds base, std::chrono::milliseconds cap)
      : ctx_(context),
        reporter_(reporter),
        url_(url),
        sha256_(sha256),
        declared_(declared),
        client_(client),
        base_(base),
        cap_(cap) {}

  Result<fs::path> run();

 private:
  Result<bool> reuse_cached_copy();
  Status check_partial();
  Outcome pass();
  Outcome accept(const HttpResponse& response);
  Status restart_from_zero();
  Status flush();
  Status retry(std::string_view reason);
  Result<fs::path> verify();
  // Also does the cleaning up, so call it only when leaving: the handle is released before the
  // partial file is deleted.
  Error cancelled() {
    file_.reset();
    remove_quietly(partial_);
    return OperationCancelToken::cancelled_error();
  }
  void report(const std::string& text, std::optional<double> fraction,
              std::optional<std::uint64_t> rate = std::nullopt) {
    report_step_progress(reporter_, text, fraction, rate);
  }
  std::string of_declared(std::uint64_t bytes) const {
    return core::megabytes_one_decimal(bytes) + " of " + core::megabytes_one_decimal(declared_) +
           " MB";
  }

  const ExecutionContext& ctx_;
  StepProgressReporter& reporter_;
  const std::string url_;
  const std::string sha256_;
  const std::uint64_t declared_;
  HttpsClient& client_;
  const std::chrono::milliseconds base_, cap_;
  fs::path cache_, partial_;

  // Bytes written to the partial file so far; bytes still in pending_ are not counted. It is also
  // the start of the next range request.
  std::uint64_t offset_ = 0;
  // Entity tag or modification date of the version being downloaded. It is kept in memory only, so
  // it is empty when a partial file from an earlier run is resumed.
  std::optional<std::string> validator_;
  // Failures since data was last written, not failures in total; flush() sets it back to zero.
  std::uint32_t attempt_ = 0;
  bool recovering_ = false;
  // Set once this call receives body bytes. A partial file that was already complete is verified
  // without it, and then no fetch milestone is recorded.
  bool fetched_ = false;
  core::DownloadRateSampler rate_;

  // One exchange's body.
  std::optional<platform::FileHandle> file_;
  // Received but not yet written; accept() empties it before a new body starts.
  std::vector<char> pending_;
  Clock::time_point last_write_{};
  // This flag and write_error_ record why flush() failed, so that pass() can tell a local failure
  // from a network one without interpreting the error returned by the client.
  bool oversize_ = false;
  std::optional<Error> write_error_;
};

// True means cache_ holds the wanted bytes. False means nothing is left at that name, which
// verify() relies on when it refuses an existing destination.
Result<bool> Download::reuse_cached_copy() {
  VD_TRY(std::optional<std::uint64_t> length, inspect_download_file(cache_));
  if (!length) return false;
  report("verifying the cached copy", 0.0);
  ctx_.log("download_cache_candidate_found", Fields{{"declared_bytes", declared_}});
  // The length is compared first, so a file of the wrong size is rejected without being hashed.
  if (*length == declared_) {
    VD_TRY(platform::FileHandle file, platform::open_regular_local_file(cache_));
    VD_TRY(platform::ObjectInfo info, platform::inspect_open_file(file));
    const std::uint64_t size = info.size;
    VD_TRY(std::string digest, hash_open_file(file, [&](std::uint64_t read) {
             report(
                 "verifying cached copy: " + std::to_string(core::whole_megabytes(read)) + " of " +
                     std::to_string(core::whole_megabytes(size)) + " MB",
                 static_cast<double>(read) / static_cast<double>(std::max<std::uint64_t>(size, 1)));
           }));
    if (digest == sha256_) {
      ctx_.log("download_cache_hit", Fields{{"declared_bytes", declared_},
                                            {"size_verified", true},
                                            {"sha256_verified", true}});
      return true;
    }
  }
  ctx_.log("download_cache_rejected",
           Fields{{"declared_bytes", declared_}, {"reason", "size_or_sha256_mismatch"}});
  VD_CHECK(remove_file(cache_));
  return false;
}

// Sets the starting offset from the file's length. With 1,000 bytes declared, a 600-byte partial
// resumes at 600, one of 1,000 goes straight to verification without a request, and one of 1,200
// is deleted and the download starts at 0.
Status Download::check_partial() {
  VD_TRY(std::optional<std::uint64_t> length, inspect_download_file(partial_));
  if (!length) return {};
  if (*length > declared_) return remove_file(partial_);
  offset_ = *length;
  if (offset_ > 0) {
    report("resuming a previous download at " + of_declared(offset_),
           core::transfer_fraction(offset_, declared_));
    ctx_.log("download_partial_found",
             Fields{{"downloaded_bytes", offset_}, {"declared_bytes", declared_}});
  }
  return {};
}

// Empties the file and syncs it before the offset is reset, so the two agree. The validator goes
// too, because the next answer may describe a different version.
Status Download::restart_from_zero() {
  {
    VD_TRY(platform::FileHandle emptied, open_download_partial(partial_, false));
    VD_CHECK(emptied.sync());
  }
  offset_ = 0;
  validator_.reset();
  return {};
}

Outcome Download::accept(const HttpResponse& response) {
  const long status = response.status;
  // Server errors, request timeout and too many requests may pass, so they are retried and the
  // partial file is kept.
  if ((status >= 500 && status <= 599) || status == 408 || status == 429)
    return {Outcome::Retry, "temporary_http_status", {}};
  // The requested range lies outside the server's file, so the held bytes cannot be continued.
  // With an offset of 0 no range was asked for, and a 416 falls through to the final 4xx case
  // below.
  if (status == 416 && offset_ > 0) {
    if (Status s = restart_from_zero(); !s.ok()) return {Outcome::Final, "", s.error()};
    report("the server could not resume this file; restarting its download safely", 0.0);
    ctx_.log("download_resume_restarted", Fields{{"reason", "range_not_satisfiable"}});
    return {Outcome::Again, "", {}};
  }
  if (status >= 400 && status <= 599)
    return {Outcome::Final, "", status_error_without_address(response)};
  if (status != 200 && status != 206)
    return {Outcome::Final, "",
            Error("the download server returned unexpected HTTP " + http_status_text(response))};

  const auto received_validator =
      core::response_validator(response.header("etag"), response.header("last-modified"));
  bool resume = false;
  if (status == 200) {
    // A 200 carries the whole file from byte 0, even though a range was requested. This body is
    // used rather than asked for again, and opening the file below with resume false matches the
    // zeroed offset.
    if (offset_ > 0) {
      const std::uint64_t discarded = offset_;
      offset_ = 0;
      validator_.reset();
      report("the server does not support resuming this file; restarting its download safely", 0.0);
      ctx_.log("download_resume_restarted",
               Fields{{"reason", "range_ignored"}, {"discarded_bytes", discarded}});
    }
    // Refuses an oversized body before anything is written. Without a content length, flush()
    // makes the same comparison as the bytes arrive.
    if (response.content_length && *response.content_length > declared_)
      return {Outcome::Final, "", Error("the download response exceeds its signed size")};
    validator_ = received_validator;
  } else {
    // Appending is only right if the answer starts at the offset and fits the declared size, so
    // the range headers are checked before the file is opened.
    if (Status s = core::check_resumed_response(
            offset_, declared_, response.header("content-range"), response.content_length);
        !s.ok())
      return {Outcome::Final, "", s.error()};
    // A partial file from an earlier run has no validator to compare, so the first one received is
    // adopted. The digest check at the end still covers the joined file.
    if (!validator_) {
      validator_ = received_validator;
    } else if (received_validator && *received_validator != *validator_) {
      // The rest of a different version must not be appended to the bytes already held. This body
      // is dropped, and the next pass asks for the whole file.
      if (Status s = restart_from_zero(); !s.ok()) return {Outcome::Final, "", s.error()};
      report("the published file changed while reconnecting; restarting its verified download",
             0.0);
      ctx_.log("download_resume_restarted", Fields{{"reason", "validator_changed"}});
      return {Outcome::Again, "", {}};
    }
    resume = true;
  }
  auto file = open_download_partial(partial_, resume);
  if (!file.ok()) return {Outcome::Final, "", std::move(file).error()};
  file_.emplace(std::move(file).value());
  pending_.clear();
  last_write_ = Clock::now();
  // The rate starts afresh with this body, so the time spent waiting or reconnecting does not
  // count against it.
  rate_.restart(last_write_);
  return {Outcome::Again, "body", {}};
}

// Moves the gathered bytes to the file and only then advances the offset. On a write error
// pending_ stays filled, and write_error_ keeps pass() from trying again.
Status Download::flush() {
  if (pending_.empty()) return {};
  const std::uint64_t before = offset_;
  if (Status s = file_->write_all(pending_.data(), pending_.size()); !s.ok()) {
    write_error_ = s.error();
    return s;
  }
  offset_ = saturating_add(offset_, pending_.size());
  pending_.clear();
  last_write_ = Clock::now();
  // Checked after the write: with 100 bytes declared, 90 held and 20 pending, the offset becomes
  // 110 and pass() deletes the partial file.
  if (offset_ > declared_) {
    oversize_ = true;
    return Error("the download exceeded its declared " + std::to_string(declared_) + " byte size");
  }
  report("downloading: " + of_declared(offset_), core::transfer_fraction(offset_, declared_),
         rate_.add(offset_ - before, last_write_));
  // Written data proves that the connection works, so the next interruption begins again with the
  // delay for a first attempt.
  attempt_ = 0;
  if (recovering_) {
    recovering_ = false;
    ctx_.log("download_connection_recovered", Fields{{"resumed_at_bytes", before}});
  }
  return {};
}

Outcome Download::pass() {
  // The offset, the declared size and the digest all count the file's own bytes, so a compressed
  // transfer encoding must not be used.
  HttpRequest request{.url = url_, .headers = {{"Accept-Encoding", "identity"}}};
  // With 600 bytes held this asks for "bytes=600-", that is, everything from the 601st byte on.
  if (offset_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset_) + "-");
  // Asks the server to continue only if the file is unchanged and otherwise to send it whole with
  // a 200, which accept() handles as a restart.
  if (validator_) request.headers.emplace_back("If-Range", *validator_);

  std::optional<Outcome> decided;
  bool body = false;
  std::string answered_url = url_;
  oversize_ = false;
  write_error_.reset();
  // Returned from the header callback to end an exchange whose body is not wanted. It never
  // reaches the caller, because decided is looked at before the result of send().
  const Error stop("the response was handled");
  auto sent = client_.send(
      request,
      [&](const HttpResponse& response) -> Status {
        answered_url = response.url;
        Outcome outcome = accept(response);
        if (outcome.kind == Outcome::Again && outcome.reason == "body") {
          body = true;
          return {};
        }
        decided = std::move(outcome);
        return stop;
      },
      [&](const char* data, std::size_t size) -> Status {
        if (ctx_.cancelled()) return OperationCancelToken::cancelled_error();
        if (size == 0) return {};
        fetched_ = true;
        pending_.insert(pending_.end(), data, data + size);
        if (pending_.size() >= kWritePieceBytes || Clock::now() - last_write_ >= kWritePieceAge)
          return flush();
        return {};
      });

  // Cancellation goes first, since it may also be the cause of the error in sent.
  if (ctx_.cancelled()) return {Outcome::Final, "", cancelled()};
  if (decided) return std::move(*decided);
  if (!body) {
    if (sent.ok()) return {Outcome::Final, "", Error("the download server gave no answer")};
    // No body was accepted, so the file was not touched and there is nothing to flush or sync
    // before retrying.
    if (is_transient_download_error(sent.error())) return {Outcome::Retry, "request_error", {}};
    return {Outcome::Final, "", without_address(sent.error(), {url_, answered_url})};
  }
  // The bytes that arrived before a failure are good: keep them.
  if (!write_error_ && !oversize_) (void)flush();
  // The flush just above may itself have set either flag, which is why its result is dropped and
  // both are tested here.
  if (oversize_) {
    file_.reset();
    remove_quietly(partial_);
    return {
        Outcome::Final, "",
        Error("the download exceeded its declared " + std::to_string(declared_) + " byte size")};
  }
  if (write_error_) {
    file_.reset();
    return {Outcome::Final, "", std::move(*write_error_)};
  }
  bool body_error = false;
  if (!sent.ok()) {
    if (!is_transient_download_error(sent.error())) {
      file_.reset();
      return {Outcome::Final, "", without_address(sent.error(), {url_, answered_url})};
    }
    body_error = true;
  }
  // Runs for complete and interrupted bodies alike, so the retained bytes are on disk before a
  // wait or the verification. The handle is then released, as the next step may delete or reopen
  // the file.
  Status synced = file_->sync();
  file_.reset();
  if (!synced.ok()) return {Outcome::Final, "", synced.error()};
  if (body_error) return {Outcome::Retry, "body_error", {}};
  // The body ended without an error but short, for example at 600 of 1,000 bytes; the next pass
  // requests the remainder.
  if (offset_ < declared_) return {Outcome::Retry, "early_eof", {}};
  return {Outcome::Again, "", {}};
}

Status Download::retry(std::string_view reason) {
  // Stays at the maximum instead of wrapping to 0, which would make a long outage look like a
  // first attempt.
  attempt_ = attempt_ == std::numeric_limits<std::uint32_t>::max() ? attempt_ : attempt_ + 1;
  recovering_ = true;
  return wait_for_download_retry(partial_, reason, offset_, declared_, attempt_, ctx_, reporter_,
                                 base_, cap_);
}

// Hashes the file from disk rather than the bytes as they arrived, so parts written by earlier
// passes or runs are covered as well.
Result<fs::path> Download::verify() {
  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(partial_));
  VD_TRY(platform::ObjectInfo info, platform::inspect_open_file(file));
  const std::uint64_t length = info.size;
  VD_TRY(std::string digest, hash_open_file(file, [&](std::uint64_t read) {
           // Verification fills the second half of the progress range: 50 of 200 bytes read gives
           // 0.5 + 0.5 * 0.25 = 0.625. The lower bound of 1 avoids dividing by zero for an empty
           // file.
           report("verifying download: " + std::to_string(core::whole_megabytes(read)) + " of " +
                      std::to_string(core::whole_megabytes(length)) + " MB",
                  0.5 + 0.5 * static_cast<double>(read) /
                            static_cast<double>(std::max<std::uint64_t>(length, 1)));
         }));
  // Releases the handle before the file is deleted or renamed, which Windows can refuse while it
  // is open.
  file = platform::FileHandle();
  if (ctx_.cancelled()) return OperationCancelToken::cancelled_error();
  if (digest != sha256_) {
    // Resuming from bytes that failed the digest would fail again, so the next download must start
    // from nothing.
    remove_quietly(partial_);
    return Error("the download was corrupted or tampered with (digest mismatch)");
  }
  // The name was free after reuse_cached_copy(), so a file here now came from elsewhere. It is
  // reported rather than replaced, as a rename can silently overwrite.
  VD_TRY(std::optional<std::uint64_t> present, inspect_download_file(cache_));
  if (present) {
    return platform::host_storage_failure(
        Error("the verified cache destination appeared during download"));
  }
  std::error_code ec;
  fs::rename(partial_, cache_, ec);
  if (ec) return fs_error(ec, "cannot move " + platform::path_text(partial_) + " into place");
  if (fetched_) reporter_.sink().record_operation_milestone(OperationMilestone::ArtifactFetched);
  return cache_;
}

Result<fs::path> Download::run() {
  if (ctx_.cancelled()) return OperationCancelToken::cancelled_error();
  VD_TRY(std::string name, core::artifact_cache_name(url_));
  cache_ = ctx_.downloads_folder / name;
  partial_ = ctx_.downloads_folder / (name + ".partial");
  std::error_code ec;
  fs::create_directories(cache_.parent_path(), ec);
  if (ec) return fs_error(ec, "cannot create " + platform::path_text(cache_.parent_path()));
  VD_TRY(bool reused, reuse_cached_copy());
  if (reused) return cache_;
  VD_CHECK(check_partial());

  client_.set_cancel_token(ctx_.cancel);
  for (;;) {
    // Tested before each request, so a partial file that is already complete needs no network.
    if (offset_ >= declared_) return verify();
    if (ctx_.cancelled()) return cancelled();
    Outcome outcome = pass();
    switch (outcome.kind) {
      case Outcome::Again:
        break;
      case Outcome::Retry:
        // Leaves run() only when the wait was cancelled; otherwise the loop sends the next
        // request.
        VD_CHECK(retry(outcome.reason));
        break;
      case Outcome::Final:
        return std::move(*outcome.error);
    }
  }
}

}  // namespace

// The redirect policy is set here, so a client built in another way does not get it from
// download_artifact().
Result<HttpsClient> create_artifact_client(HttpsClientSeams seams) {
  VD_TRY(HttpsClient client,
         HttpsClient::create(HttpsClientKind::ArtifactDownload, std::move(seams)));
  client.set_redirect_policy(artifact_redirect_policy);
  return client;
}

Result<fs::path> download_artifact(const ExecutionContext& context, StepProgressReporter& reporter,
                                   std::string_view url, std::string_view sha256,
                                   std::uint64_t declared_size, HttpsClient& client,
                                   std::chrono::milliseconds retry_base,
                                   std::chrono::milliseconds retry_cap) {
  Download download(context, reporter, url, sha256, declared_size, client, retry_base, retry_cap);
  return download.run();
}

// Reports the interruption, waits, then reports the reconnection. Both reports keep the progress
// fraction and give a rate of 0, so the display shows a stalled transfer instead of the last
// speed.
Status wait_for_download_retry(const fs::path& partial, std::string_view reason,
                               std::uint64_t offset, std::uint64_t declared_size,
                               std::uint32_t attempt, const ExecutionContext& context,
                               StepProgressReporter& reporter, std::chrono::milliseconds base,
                               std::chrono::milliseconds cap) {
  const std::chrono::milliseconds delay = core::download_retry_delay(attempt, base, cap);
  const std::string held = core::megabytes_one_decimal(offset) + " of " +
                           core::megabytes_one_decimal(declared_size) + " MB";
  const double fraction = core::transfer_fraction(offset, declared_size);
  report_step_progress(reporter,
                       "internet connection interrupted at " + held + "; retrying automatically " +
                           core::retry_wait_text(delay),
                       fraction, 0);
  context.log("download_retry_scheduled", Fields{{"attempt", attempt},
                                                 {"delay_ms", delay.count()},
                                                 {"downloaded_bytes", offset},
                                                 {"declared_bytes", declared_size},
                                                 {"reason", std::string(reason)}});
  if (context.cancel) {
    // The second test catches a cancellation that arrives just as the wait runs out.
    if (context.cancel->wait_for(delay) == OperationCancelToken::WaitOutcome::Cancelled ||
        context.cancel->is_cancelled()) {
      remove_quietly(partial);
      return OperationCancelToken::cancelled_error();
    }
  } else {
    // Without a cancel token nothing can cut the wait short, so it lasts the full delay.
    std::this_thread::sleep_for(delay);
  }
  report_step_progress(reporter, "reconnecting; " + held + " is safely retained", fraction, 0);
  return {};
}

}  // namespace vd::runtime

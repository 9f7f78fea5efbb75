#pragma once

// One SSH connection to the tablet. A libssh session is not thread-safe, so a single owner
// thread runs it: the handshake, the login, the timers and every channel. Other threads hand it
// work through the handles below and wait for the answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "device/credentials.hpp"

namespace vd::runtime {

// The connection's own timers. The defaults are the product's; tests shorten them.
struct ConnectionTimers {
  // The bound on each TCP connect attempt: what the system itself gives on the product's target
  // (Linux alone would wait over two minutes for a silent link).
  std::chrono::milliseconds connect_timeout{21000};
  std::chrono::milliseconds keepalive_interval{30000};
  unsigned keepalive_limit = 4;
  std::chrono::milliseconds inactivity_timeout{600000};
};

inline constexpr std::uint64_t kRekeyBytes = 1073741824;
inline constexpr std::uint32_t kRekeySeconds = 3600;

// The host-key check's findings for one connection attempt.
struct ObservedFingerprint {
  std::mutex mutex;
  std::optional<std::string> value;
};
struct TabletSshHandler {
  std::optional<std::string> pin;  // empty: any host key is accepted
  std::shared_ptr<ObservedFingerprint> observed_fingerprint =
      std::make_shared<ObservedFingerprint>();
  std::shared_ptr<std::atomic<bool>> host_key_mismatch = std::make_shared<std::atomic<bool>>(false);
};

// What a connection, or a connect under way, fails with once another thread has cut it off.
inline constexpr std::string_view kConnectionCutOff =
    "the SSH connection was cut off while waiting for the tablet";

// A wait on the tablet that another thread may end.
class Severable {
 public:
  virtual ~Severable() = default;
  // Safe from any thread: whatever waits on it fails at once.
  virtual void sever() = 0;
};

// The connections of one session, which one thread may cut off while another waits on them: each
// is ended without a libssh call from the cutting thread (its waiters fail at once, its owner
// thread is told to stop and its socket is shut), and one that starts while the cut lasts ends as
// soon as it exists. Whoever cuts resumes once the call it cut short has returned.
class ConnectionCut {
 public:
  void cut();
  void resume();
  // Ended at once while a cut lasts; otherwise by the next cut, if it is still alive then.
  void enroll(const std::shared_ptr<Severable>& target);

 private:
  std::mutex mutex_;
  bool cut_ = false;
  std::vector<std::weak_ptr<Severable>> targets_;
};

struct ConnectRequest {
  std::string address;
  std::uint16_t port = 22;
  std::string user;
  TabletCredentials credentials{std::string()};
  std::shared_ptr<const SshPrivateKey> temporary_key;  // when set, the only login method
  TabletSshHandler handler;
  ConnectionTimers timers;
  std::shared_ptr<ConnectionCut> cut;  // when set, the connection enrolls in it from the start
};

// One message of an exec channel, in arrival order.
struct ChannelMessage {
  enum class Kind { kStdout, kStderr, kExitStatus, kExitSignal, kEof, kClosed };
  Kind kind;
  std::string data;  // output bytes, or the signal name
  std::uint32_t exit_status = 0;
};

struct ConnectionCore;
struct ChannelState;

class SshChannel {
 public:
  SshChannel(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> state);
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  // Closes the channel if the tablet has not, and frees it on the owner thread.
  ~SshChannel();

  // Sends the exec request with want_reply set; does not wait for the tablet's answer.
  Status exec(std::string_view command);
  // Hands the bytes to the connection; returns once they are queued within a bounded buffer.
  Status write(std::string_view bytes);
  Status send_eof();
  // Asks the tablet to close the channel; the outcome is not reported.
  void request_close();
  // The same, returning once the close has gone to the connection (or the channel has ended).
  void close_and_wait();
  // Waits for the next message; kClosed is the last one. Fails when the connection has ended.
  Result<ChannelMessage> next_message();
  // The same with a limit: empty when nothing arrived before the deadline.
  Result<std::optional<ChannelMessage>> next_message_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  Status enqueue(int kind, std::string_view bytes);
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<ChannelState> state_;
};

class SshConnection {
 public:
  // Opens the TCP connection, runs the handshake, checks the host key against the pin and logs
  // in with exactly one method. The failure texts are the ones the user's explainers recognise.
  static Result<std::unique_ptr<SshConnection>> connect(ConnectRequest request);

  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  // Ends the connection without a goodbye and joins the owner thread.
  ~SshConnection();

  // A new session channel, once the tablet has confirmed it.
  Result<std::unique_ptr<SshChannel>> open_channel();
  // Sends the disconnect message (by application, "done") and ends the connection; does not wait.
  void disconnect();
  // Why the connection ended, or empty while it is open.
  std::optional<Error> ended() const;

  explicit SshConnection(std::shared_ptr<ConnectionCore> core);

 private:
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vd::runtime

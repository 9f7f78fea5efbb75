#include "device/ssh_connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared here but serves clients too
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "device/host_key.hpp"

// Where this connection differs from the product's SSH settings because of libssh 0.10:
// - the host key is checked once, right after the first key exchange and before any
//   authentication request; a re-key does not check it again;
// - channel window, Diffie-Hellman group-exchange sizes and the disconnect language tag (empty)
//   are libssh's own; the maximum packet size is libssh's 32,768 bytes;
// - keepalive and inactivity are timers of the owner loop below. "Something arrived" means the
//   socket became readable or a channel delivered data or a status; while one keepalive request
//   is unanswered libssh only polls for its reply instead of sending another, and the counter
//   still goes up once per interval, so a silent tablet ends after the fifth;
// - a channel's waiting messages are bounded by bytes (kInboxLimit), not by a count of 100.

namespace vd::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Inbound bytes kept per channel before the owner stops reading it; the tablet then waits for
// window space, so memory stays bounded however fast it writes.
constexpr std::size_t kInboxLimit = 1 << 20;
// Outbound bytes a writer may queue ahead of the connection.
constexpr std::size_t kOutboxLimit = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

const char* kRejectedCredentials =
    "the tablet rejected the credentials. The current password is shown on the tablet under "
    "Settings > General > Help > Copyrights and licenses.";

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

enum OutgoingKind { kExec = 0, kData = 1, kEof = 2, kClose = 3 };

struct Outgoing {
  OutgoingKind kind;
  std::string bytes;
  std::size_t offset = 0;
};

struct ChannelState {
  // Guarded by the core's mutex.
  std::deque<ChannelMessage> inbox;
  std::size_t inbox_bytes = 0;
  std::deque<Outgoing> outbox;
  std::size_t outbox_bytes = 0;
  bool opened = false;           // the tablet confirmed the channel
  std::optional<Error> failure;  // the channel or its connection failed
  bool finished = false;         // kClosed delivered to the inbox
  bool released = false;         // the handle is gone

  // Owner thread only.
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool exec_pending = false;
  std::string exec_command;
  bool eof_seen = false;
  struct ConnectionCore* core = nullptr;
};

struct ConnectionCore final : Severable {
  mutable std::mutex mutex;
  std::condition_variable changed;
  int wake_fd = -1;
  std::vector<std::shared_ptr<ChannelState>> channels;  // guarded
  std::optional<Error> ended;                           // guarded
  bool stop = false;                                    // guarded: end without a goodbye
  bool disconnect_requested = false;                    // guarded
  bool severed = false;                                 // guarded
  // A duplicate of the socket, only ever shut down from other threads and closed by the owner
  // once it is done: libssh may close its own descriptor at any time, and a number it freed
  // could already name another file.
  int watched_socket = -1;  // guarded
  std::thread owner;

  // Owner thread only.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ConnectionTimers timers;
  Clock::time_point last_received;
  Clock::time_point last_keepalive;
  Clock::time_point last_activity;
  unsigned keepalive_count = 0;

  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  ~ConnectionCore() override {
    if (wake_fd >= 0) ::close(wake_fd);
    if (watched_socket >= 0) ::close(watched_socket);
  }

  // False when the connection was cut off before its socket existed.
  bool watch_socket(int fd) {
    std::lock_guard lock(mutex);
    if (severed) return false;
    watched_socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return true;
  }
  void unwatch_socket() {
    std::lock_guard lock(mutex);
    if (watched_socket >= 0) ::close(watched_socket);
    watched_socket = -1;
  }
  void sever() override;

  // Called with the mutex held.
  void push(ChannelState& state, ChannelMessage message) {
    state.inbox_bytes += message.data.size();
    state.inbox.push_back(std::move(message));
  }

  void run_loop();
  bool serve_channel(ChannelState& state);
  void end_connection(Error reason, bool say_goodbye);
};

namespace {

void on_exit_status(ssh_session, ssh_channel, int exit_status, void* userdata) {
  auto* state = static_cast<ChannelState*>(userdata);
  std::lock_guard lock(state->core->mutex);
  state->core->push(
      *state, ChannelMessage{
                  ChannelMessage::Kind::kExitStatus, {}, static_cast<std::uint32_t>(exit_status)});
  state->core->last_received = Clock::now();
  state->core->last_activity = state->core->last_received;
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                    void* userdata) {
  auto* state = static_cast<ChannelState*>(userdata);
  std::lock_guard lock(state->core->mutex);
  state->core->push(*state, ChannelMessage{ChannelMessage::Kind::kExitSignal,
                                           signal ? std::string(signal) : std::string(), 0});
  state->core->last_received = Clock::now();
  state->core->last_activity = state->core->last_received;
}

// One connect attempt within the bound; the socket is left blocking, as libssh wants it.
Status connect_within(int fd, const sockaddr* address, socklen_t length,
                      std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::from_errno(errno);
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return Error::from_errno(errno);
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error::from_errno(ETIMEDOUT);
      pollfd watched{fd, POLLOUT, 0};
      const int ready =
          ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Error::from_errno(errno);
      if (ready == 0) continue;  // the deadline is checked above
      int failure = 0;
      socklen_t size = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0) {
        return Error::from_errno(errno);
      }
      if (failure != 0) return Error::from_errno(failure);
      break;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return Error::from_errno(errno);
  return ok_status();
}

// Resolves the address and connects to the first one that accepts, in the resolver's order.
Result<int> open_tcp(ConnectionCore& core, const std::string& address, std::uint16_t port,
                     std::chrono::milliseconds connect_timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) {
      return Error("could not resolve to any address");
    }
    return Error(::gai_strerror(rc));
  }
  std::optional<Error> last;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::from_errno(errno);
      continue;
    }
    if (!core.watch_socket(fd)) {
      ::close(fd);
      ::freeaddrinfo(found);
      return Error(std::string(kConnectionCutOff));
    }
    auto connected = connect_within(fd, ai->ai_addr, ai->ai_addrlen, connect_timeout);
    if (connected.ok()) break;
    last = std::move(connected).error();
    core.unwatch_socket();
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return last ? *last : Error("could not resolve to any address");
  return fd;
}

Status set_options(ssh_session session, const ConnectRequest& request, int fd) {
  int off = 0;
  int verbosity = SSH_LOG_NOLOG;
  std::uint64_t rekey_bytes = kRekeyBytes;
  std::uint32_t rekey_seconds = kRekeySeconds;
  unsigned int port = request.port;
  socket_t socket_fd = fd;
  bool ok =
      // Never read the user's ssh configuration or known-hosts files: the pin is the only trust.
      ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
      ssh_options_set(session, SSH_OPTIONS_HOST, request.address.c_str()) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_USER, request.user.c_str()) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_NODELAY, &off) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == 0 &&
      ssh_options_set(session, SSH_OPTIONS_FD, &socket_fd) == 0 &&
      ssh_session_set_disconnect_message(session, "done") == 0;
  // Channel window, packet size and group-exchange sizes are libssh's own and cannot be set.
  if (!ok) return Error(ssh_get_error(session));
  return ok_status();
}

Result<std::string> server_key_fingerprint(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return Error(ssh_get_error(session));
  unsigned char* hash = nullptr;
  size_t length = 0;
  // The SHA-256 of the key's wire encoding, the blob the server sent during key exchange.
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
  ssh_key_free(key);
  if (rc != SSH_OK) return Error("cannot hash the server host key");
  std::string digest(reinterpret_cast<const char*>(hash), length);
  ssh_clean_pubkey_hash(&hash);
  return fingerprint_from_sha256(digest);
}

// Steps of the connect before the connection loop: everything blocking, on the owner thread.
Status handshake_and_login(ConnectionCore& core, const ConnectRequest& request) {
  ssh_session session = core.session;
  auto unreachable = [&](Error cause) {
    if (request.handler.host_key_mismatch->load()) {
      return std::move(cause).context("the tablet SSH host key changed; credentials were not sent");
    }
    return std::move(cause).context("cannot reach the tablet at " + request.address +
                                    ". Is the USB cable connected?");
  };
  auto fd = open_tcp(core, request.address, request.port, request.timers.connect_timeout);
  if (!fd.ok()) return unreachable(std::move(fd).error());
  if (auto set = set_options(session, request, *fd); !set.ok()) {
    ::close(*fd);
    return unreachable(std::move(set).error());
  }
  if (ssh_connect(session) != SSH_OK) return unreachable(Error(ssh_get_error(session)));

  // libssh offers the key only after key exchange; it is checked here, before any
  // authentication request, and not again on a re-key.
  auto fingerprint = server_key_fingerprint(session);
  if (!fingerprint.ok()) return unreachable(std::move(fingerprint).error());
  {
    std::lock_guard lock(request.handler.observed_fingerprint->mutex);
    request.handler.observed_fingerprint->value = *fingerprint;
  }
  if (request.handler.pin && *request.handler.pin != *fingerprint) {
    request.handler.host_key_mismatch->store(true);
    return unreachable(Error("the server's host key is unknown: it differs from the pinned one"));
  }

  int answer;
  if (request.temporary_key) {
    answer = ssh_userauth_publickey(session, nullptr, request.temporary_key->get());
    if (answer == SSH_AUTH_ERROR || answer == SSH_AUTH_AGAIN) {
      return Error(ssh_get_error(session))
          .context("the tablet refused the temporary reboot-key conversation");
    }
  } else {
    answer = ssh_userauth_password(session, nullptr, request.credentials.reveal_for_login());
    if (answer == SSH_AUTH_ERROR || answer == SSH_AUTH_AGAIN) {
      return Error(ssh_get_error(session)).context("the tablet refused the SSH conversation");
    }
  }
  if (answer != SSH_AUTH_SUCCESS) return Error(kRejectedCredentials);
  return ok_status();
}

}  // namespace

void ConnectionCore::sever() {
  {
    std::lock_guard lock(mutex);
    severed = true;
    stop = true;
    if (!ended) ended = Error(std::string(kConnectionCutOff));
    for (auto& state : channels) {
      if (!state->finished && !state->failure) state->failure = *ended;
    }
    // A connect or login blocked on the socket returns; the owner loop stops at its next turn.
    if (watched_socket >= 0) ::shutdown(watched_socket, SHUT_RDWR);
    changed.notify_all();
  }
  wake();
}

void ConnectionCut::cut() {
  std::vector<std::shared_ptr<Severable>> live;
  {
    std::lock_guard lock(mutex_);
    cut_ = true;
    for (auto& target : targets_) {
      if (auto alive = target.lock()) live.push_back(std::move(alive));
    }
  }
  for (auto& alive : live) alive->sever();
}

void ConnectionCut::resume() {
  std::lock_guard lock(mutex_);
  cut_ = false;
}

void ConnectionCut::enroll(const std::shared_ptr<Severable>& target) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(targets_, [](const std::weak_ptr<Severable>& t) { return t.expired(); });
    targets_.push_back(target);
    if (!cut_) return;
  }
  target->sever();
}

void ConnectionCore::end_connection(Error reason, bool say_goodbye) {
  if (say_goodbye) {
    ssh_disconnect(session);  // reason "by application", our description; libssh sends no language
  } else if (ssh_get_fd(session) >= 0) {
    // Nothing more goes to the tablet: the socket is shut before libssh could flush anything.
    ::shutdown(ssh_get_fd(session), SHUT_RDWR);
  }
  std::lock_guard lock(mutex);
  if (!ended) ended = reason;
  for (auto& state : channels) {
    if (!state->finished && !state->failure) state->failure = reason;
  }
  changed.notify_all();
}

// Moves one channel forward; answers whether anything happened.
bool ConnectionCore::serve_channel(ChannelState& state) {
  bool progress = false;
  if (state.channel == nullptr) {
    state.channel = ssh_channel_new(session);
    if (state.channel == nullptr) {
      std::lock_guard lock(mutex);
      state.failure = Error(ssh_get_error(session));
      changed.notify_all();
      return true;
    }
    ssh_callbacks_init(&state.callbacks);
    state.callbacks.userdata = &state;
    state.callbacks.channel_exit_status_function = on_exit_status;
    state.callbacks.channel_exit_signal_function = on_exit_signal;
    ssh_set_channel_callbacks(state.channel, &state.callbacks);
    progress = true;
  }
  bool opened;
  {
    std::lock_guard lock(mutex);
    opened = state.opened;
  }
  if (!opened) {
    int rc = ssh_channel_open_session(state.channel);
    if (rc == SSH_AGAIN) return progress;
    std::lock_guard lock(mutex);
    if (rc == SSH_OK) {
      state.opened = true;
      last_activity = Clock::now();
    } else {
      state.failure = Error(ssh_get_error(session));
    }
    changed.notify_all();
    return true;
  }

  if (state.exec_pending) {
    int rc = ssh_channel_request_exec(state.channel, state.exec_command.c_str());
    if (rc != SSH_AGAIN) {
      state.exec_pending = false;
      progress = true;
      // A refused command would leave the channel open for ever: close it, so the run ends
      // without an exit status instead of waiting.
      if (rc == SSH_ERROR && !ssh_channel_is_closed(state.channel))
        ssh_channel_close(state.channel);
    }
  }

  // Outgoing work, in the order the caller queued it.
  while (true) {
    Outgoing* item;
    {
      std::lock_guard lock(mutex);
      if (state.outbox.empty() || state.failure) break;
      item = &state.outbox.front();
    }
    bool done = false;
    if (item->kind == kExec) {
      state.exec_command = item->bytes;
      int rc = ssh_channel_request_exec(state.channel, state.exec_command.c_str());
      state.exec_pending = rc == SSH_AGAIN;
      if (rc == SSH_ERROR && !ssh_channel_is_closed(state.channel))
        ssh_channel_close(state.channel);
      done = true;
    } else if (item->kind == kData) {
      std::uint32_t window = ssh_channel_window_size(state.channel);
      std::size_t left = item->bytes.size() - item->offset;
      std::size_t now = std::min<std::size_t>({left, window, 256 * 1024});
      if (now == 0) break;
      int n = ssh_channel_write(state.channel, item->bytes.data() + item->offset,
                                static_cast<std::uint32_t>(now));
      if (n == SSH_ERROR) {
        std::lock_guard lock(mutex);
        state.failure = Error(ssh_get_error(session));
        changed.notify_all();
        return true;
      }
      if (n == 0) break;
      item->offset += static_cast<std::size_t>(n);
      done = item->offset == item->bytes.size();
      if (!done) {
        std::lock_guard lock(mutex);
        state.outbox_bytes -= static_cast<std::size_t>(n);
        changed.notify_all();
        progress = true;
        continue;
      }
      std::lock_guard lock(mutex);
      state.outbox_bytes -= static_cast<std::size_t>(n);
    } else if (item->kind == kEof) {
      if (ssh_channel_send_eof(state.channel) == SSH_ERROR) {
        std::lock_guard lock(mutex);
        state.failure = Error(ssh_get_error(session));
        changed.notify_all();
        return true;
      }
      done = true;
    } else {
      if (!ssh_channel_is_closed(state.channel)) ssh_channel_close(state.channel);
      done = true;
    }
    if (done) {
      std::lock_guard lock(mutex);
      state.outbox.pop_front();
      last_activity = Clock::now();
      changed.notify_all();
      progress = true;
    }
  }

  // Incoming data, while the caller keeps up.
  char buffer[kReadChunk];
  bool drained = false;
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (state.inbox_bytes >= kInboxLimit || state.finished) break;
    }
    bool got = false;
    for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
      int n = ssh_channel_read_nonblocking(state.channel, buffer, sizeof buffer, is_stderr);
      if (n == SSH_ERROR) {
        std::lock_guard lock(mutex);
        state.failure = Error(ssh_get_error(session));
        changed.notify_all();
        return true;
      }
      if (n > 0) {
        got = true;
        std::lock_guard lock(mutex);
        push(state, ChannelMessage{
                        is_stderr ? ChannelMessage::Kind::kStderr : ChannelMessage::Kind::kStdout,
                        std::string(buffer, static_cast<std::size_t>(n)), 0});
        last_received = last_activity = Clock::now();
        changed.notify_all();
      }
    }
    if (!got) {
      drained = true;
      break;
    }
    progress = true;
  }
  if (drained) {
    std::lock_guard lock(mutex);
    if (!state.eof_seen && ssh_channel_is_eof(state.channel)) {
      state.eof_seen = true;
      push(state, ChannelMessage{ChannelMessage::Kind::kEof, {}, 0});
      progress = true;
    }
    if (!state.finished && ssh_channel_is_closed(state.channel)) {
      state.finished = true;
      push(state, ChannelMessage{ChannelMessage::Kind::kClosed, {}, 0});
      progress = true;
    }
    if (progress) changed.notify_all();
  }
  return progress;
}

void ConnectionCore::run_loop() {
  last_received = last_keepalive = last_activity = Clock::now();
  while (true) {
    std::vector<std::shared_ptr<ChannelState>> snapshot;
    {
      std::unique_lock lock(mutex);
      // A goodbye asked for goes out even when the connection is dropped right after asking.
      if (disconnect_requested) {
        lock.unlock();
        end_connection(Error("the SSH connection was closed"), true);
        break;
      }
      if (stop) break;
      snapshot = channels;
    }
    bool progress = false;
    for (auto& state : snapshot) {
      bool released, failed;
      {
        std::lock_guard lock(mutex);
        released = state->released;
        failed = state->failure.has_value() || state->finished;
      }
      if (released) {
        if (state->channel) {
          // libssh keeps the channel until the tablet confirms the close; its late messages
          // must no longer reach this state, which goes away now.
          ssh_remove_channel_callbacks(state->channel, &state->callbacks);
          if (!ssh_channel_is_closed(state->channel)) ssh_channel_close(state->channel);
          ssh_channel_free(state->channel);
          state->channel = nullptr;
        }
        std::lock_guard lock(mutex);
        std::erase(channels, state);
        progress = true;
        continue;
      }
      if (!failed) progress |= serve_channel(*state);
    }
    if (!ssh_is_connected(session)) {
      const char* why = ssh_get_error(session);
      end_connection(Error(why && *why ? why : "the tablet closed the SSH connection"), false);
      break;
    }

    // Our own keepalive and inactivity timers (libssh has neither).
    auto now = Clock::now();
    if (now - last_activity >= timers.inactivity_timeout) {
      end_connection(Error("the SSH connection timed out after a period of inactivity"), false);
      break;
    }
    auto keepalive_due = std::max(last_received, last_keepalive) + timers.keepalive_interval;
    if (now >= keepalive_due) {
      if (last_received > last_keepalive) keepalive_count = 0;
      ++keepalive_count;
      if (keepalive_count > timers.keepalive_limit) {
        end_connection(Error("the tablet stopped answering: keepalive timeout"), false);
        break;
      }
      // While an earlier request is unanswered, libssh only polls for its reply.
      ssh_send_keepalive(session);
      last_keepalive = now;
      keepalive_due = now + timers.keepalive_interval;
    }
    auto deadline = std::min(keepalive_due, last_activity + timers.inactivity_timeout);
    int timeout_ms = 0;
    if (!progress) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000));
    }
    pollfd fds[2] = {};
    fds[0].fd = ssh_get_fd(session);
    fds[0].events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
    fds[1].fd = wake_fd;
    fds[1].events = POLLIN;
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
    if (ready > 0 && fds[0].revents != 0) {
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        last_received = Clock::now();
        keepalive_count = 0;
      }
      ssh_event_dopoll(event, 0);
    }
  }

  // Tear down on the owner thread, which alone may touch the session.
  {
    std::lock_guard lock(mutex);
    if (!ended) ended = Error("the SSH connection was closed");
    for (auto& state : channels) {
      if (!state->finished && !state->failure) state->failure = *ended;
    }
    changed.notify_all();
  }
  // libssh frees every channel of a session in ssh_disconnect and ssh_free; freeing them here too
  // would free them twice.
  for (auto& state : channels) state->channel = nullptr;
  if (event) {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  ssh_free(session);
  session = nullptr;
  unwatch_socket();
}

Result<std::unique_ptr<SshConnection>> SshConnection::connect(ConnectRequest request) {
  init_libssh_once();
  auto core = std::make_shared<ConnectionCore>();
  core->timers = request.timers;
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) return Error::from_errno(errno);
  core->session = ssh_new();
  if (core->session == nullptr) return Error("cannot create an SSH session");

  if (request.cut) request.cut->enroll(core);

  std::promise<Status> login;
  auto answer = login.get_future();
  core->owner = std::thread(
      [core_raw = core.get(), request = std::move(request), login = std::move(login)]() mutable {
        ConnectionCore& c = *core_raw;
        Status outcome = handshake_and_login(c, request);
        request.credentials = TabletCredentials(std::string());  // wipe the thread's copy now
        if (outcome.ok()) {
          ssh_set_blocking(c.session, 0);
          c.event = ssh_event_new();
          if (c.event == nullptr || ssh_event_add_session(c.event, c.session) != SSH_OK) {
            outcome = Error("cannot watch the SSH connection");
          }
        }
        bool ok = outcome.ok();
        if (!ok) {
          if (ssh_is_connected(c.session)) ssh_disconnect(c.session);
          std::lock_guard lock(c.mutex);
          c.ended = outcome.error();
        }
        login.set_value(std::move(outcome));
        if (ok) {
          c.run_loop();
        } else {
          if (c.event) ssh_event_free(c.event);
          ssh_free(c.session);
          c.session = nullptr;
          c.unwatch_socket();
        }
      });
  Status outcome = answer.get();
  if (!outcome.ok()) core->owner.join();
  bool severed;
  {
    std::lock_guard lock(core->mutex);
    severed = core->severed;
  }
  if (!outcome.ok()) {
    return severed ? Error(std::string(kConnectionCutOff)) : std::move(outcome).error();
  }
  auto connection = std::make_unique<SshConnection>(std::move(core));
  // Cut off just after the login: the connection goes, and its owner thread with it.
  if (severed) return Error(std::string(kConnectionCutOff));
  return connection;
}

SshConnection::SshConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

SshConnection::~SshConnection() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop = true;
  }
  core_->wake();
  if (core_->owner.joinable()) core_->owner.join();
}

std::optional<Error> SshConnection::ended() const {
  std::lock_guard lock(core_->mutex);
  return core_->ended;
}

void SshConnection::disconnect() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended) return;
    core_->disconnect_requested = true;
    // Later operations fail at once, even before the owner thread has sent the goodbye.
    core_->ended = Error("the SSH connection was closed");
  }
  core_->wake();
}

Result<std::unique_ptr<SshChannel>> SshConnection::open_channel() {
  auto state = std::make_shared<ChannelState>();
  state->core = core_.get();
  {
    std::unique_lock lock(core_->mutex);
    if (core_->ended) return *core_->ended;
    core_->channels.push_back(state);
  }
  core_->wake();
  auto channel = std::make_unique<SshChannel>(core_, state);
  std::unique_lock lock(core_->mutex);
  core_->changed.wait(lock, [&] { return state->opened || state->failure.has_value(); });
  if (!state->opened) return *state->failure;
  return channel;
}

SshChannel::SshChannel(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

SshChannel::~SshChannel() {
  {
    std::lock_guard lock(core_->mutex);
    state_->released = true;
  }
  core_->wake();
}

Status SshChannel::enqueue(int kind, std::string_view bytes) {
  std::unique_lock lock(core_->mutex);
  core_->changed.wait(lock, [&] {
    return state_->failure.has_value() || state_->finished ||
           state_->outbox_bytes + bytes.size() <= kOutboxLimit || state_->outbox_bytes == 0;
  });
  if (state_->failure) return *state_->failure;
  if (state_->finished) return Error("the tablet closed the channel");
  state_->outbox.push_back(Outgoing{static_cast<OutgoingKind>(kind), std::string(bytes), 0});
  state_->outbox_bytes += bytes.size();
  lock.unlock();
  core_->wake();
  return ok_status();
}

Status SshChannel::exec(std::string_view command) { return enqueue(kExec, command); }

Status SshChannel::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kOutboxLimit / 4);
    VD_CHECK(enqueue(kData, piece));
    bytes.remove_prefix(piece.size());
  }
  return ok_status();
}

Status SshChannel::send_eof() { return enqueue(kEof, {}); }

void SshChannel::request_close() { (void)enqueue(kClose, {}); }

void SshChannel::close_and_wait() {
  if (!enqueue(kClose, {}).ok()) return;
  std::unique_lock lock(core_->mutex);
  core_->changed.wait(lock, [&] {
    return state_->outbox.empty() || state_->failure.has_value() || state_->finished;
  });
}

Result<std::optional<ChannelMessage>> SshChannel::next_message_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core_->mutex);
  bool ready = core_->changed.wait_until(
      lock, deadline, [&] { return !state_->inbox.empty() || state_->failure.has_value(); });
  if (!ready) return std::optional<ChannelMessage>();
  if (state_->inbox.empty()) return *state_->failure;
  bool was_full = state_->inbox_bytes >= kInboxLimit;
  ChannelMessage message = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  state_->inbox_bytes -= message.data.size();
  lock.unlock();
  if (was_full) core_->wake();
  return std::optional<ChannelMessage>(std::move(message));
}

Result<ChannelMessage> SshChannel::next_message() {
  while (true) {
    VD_TRY(auto message, next_message_until(Clock::now() + std::chrono::hours(24)));
    if (message) return std::move(*message);
  }
}

}  // namespace vd::runtime

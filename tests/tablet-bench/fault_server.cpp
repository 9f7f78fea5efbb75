/*
 * Runs a scripted SSH server on threads: a listening socket and a new host key are made first, an
 * accept loop then hands connections to workers, and a worker goes through key exchange, login and
 * one exec request before it acts out the chosen fault. The mutex guards the recorded commands,
 * the open descriptors and the worker list, while the counters and the stop flag are atomic.
 * Destruction sets the flag, shuts the sockets down to wake blocked threads, joins the acceptor
 * before the workers and frees the bind last.
 */
#include "fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// The message-based server calls are marked deprecated in libssh 0.10 but are the plain way to
// script a server step by step.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vd::tablet_bench {
using namespace std::chrono_literals;

namespace {

// Gives the key's SHA-256 fingerprint as text, or an empty string when hashing fails. libssh
// allocates both the hash and the text, so both go back through its own free functions.
std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  return out;
}

}  // namespace

Result<std::unique_ptr<FaultServer>> FaultServer::start(FaultServerOptions options) {
  ssh_init();
  // From here an early return destroys a half-built server, so the destructor must cope with no
  // bind, no listening socket and an acceptor that was never started.
  std::unique_ptr<FaultServer> server(new FaultServer());
  server->options_ = std::move(options);
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
    return Error("cannot generate the fault server's host key");
  server->fingerprint_ = fingerprint_of(key);
  ssh_bind bind = ssh_bind_new();
  server->bind_ = bind;
  // The bind owns the key from here on.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return Error("cannot load the fault server's host key");
  }

  // The listening socket is made on a thread inside the requested namespace; it keeps that
  // namespace afterwards.
  int fd = -1, err = 0;
  std::uint16_t port = 0;
  std::thread([&] {
    if (server->options_.netns_fd >= 0 && setns(server->options_.netns_fd, CLONE_NEWNET) != 0) {
      // errno belongs to this thread, so its value is copied out before the thread ends.
      err = errno;
      return;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->options_.port);
    inet_pton(AF_INET, server->options_.address.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      // Saved before close(), which may overwrite errno.
      err = errno;
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port, so the real number is read back from the bound
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }).join();
  if (fd < 0) return Error::from_errno(err).context("cannot listen for the fault server");
  server->listen_fd_ = fd;
  server->port_ = port;
  // Started last, once the options, bind and socket that serve() reads are in place.
  server->acceptor_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

FaultServer::~FaultServer() {
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // shutdown() wakes a worker blocked on the socket but keeps the descriptor number taken, so it
    // cannot be reused under that worker.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // The flag was set before the lock above was taken, so a stalled worker either sees it in its
  // predicate or is already waiting when this arrives.
  stop_cv_.notify_all();
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor goes first: only it adds to workers_, so after its end the list can be walked
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (bind_) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> FaultServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FaultServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to stopping_ even when nobody connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (stopping_) {
      close(fd);
      break;
    }
    ++connections_;
    ssh_session session = ssh_new();
    if (ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), session, fd) != SSH_OK) {
      ssh_free(session);
      close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    // Recorded before the worker starts, so finish() in that worker finds its descriptor in the
    // list.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, session] { handle(fd, session); });
  }
}

// Serves one connection to its end; each way out runs finish() once. That takes the descriptor off
// the list before the session is freed, so the destructor does not shut down a number that has
// since been reused.
void FaultServer::handle(int fd, void* raw_session) {
  ssh_session session = static_cast<ssh_session>(raw_session);
  bool closed_by_us = false;
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
        if (*it == fd) {
          open_fds_.erase(it);
          break;
        }
    }
    // Skipped for an abrupt fault, since this call would send the disconnect message that the
    // fault must lack.
    if (!closed_by_us) ssh_disconnect(session);
    ssh_free(session);
  };
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    finish();
    return;
  }

  bool authenticated = false;
  while (!authenticated && !stopping_) {
    ssh_message msg = ssh_message_get(session);
    if (!msg) break;
    if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
      // A "none" request only asks which methods exist, so it is not counted; a password or key
      // attempt is.
      if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE) ++auth_requests_;
      // Login needs the password method, user root and an exact match. With an empty configured
      // password nobody gets in.
      if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_PASSWORD &&
          options_.fault != Fault::refuse_login && !options_.password.empty() &&
          std::strcmp(ssh_message_auth_user(msg), "root") == 0 &&
          options_.password == ssh_message_auth_password(msg)) {
        ssh_message_auth_reply_success(msg, 0);
        authenticated = true;
      } else {
        ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(msg);
      }
    } else {
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
  if (!authenticated) {
    finish();
    return;
  }

  ssh_channel channel = nullptr;
  while (!stopping_) {
    ssh_message msg = ssh_message_get(session);
    if (!msg) break;
    if (!channel && ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
        ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
      ++channels_opened_;
      channel = ssh_message_channel_request_open_reply_accept(msg);
      ssh_message_free(msg);
      continue;
    }
    if (channel && ssh_message_type(msg) == SSH_REQUEST_CHANNEL &&
        ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_EXEC) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(ssh_message_channel_request_command(msg));
      }
      ssh_message_channel_request_reply_success(msg);
      ssh_message_free(msg);
      for (const std::string& piece : options_.error_pieces) {
        ssh_channel_write_stderr(channel, piece.data(), static_cast<uint32_t>(piece.size()));
        ssh_blocking_flush(session, 2000);
      }
      const std::string& out = options_.output;
      // Rounded down: of 130 bytes the client gets the first 65.
      const std::string half = out.substr(0, out.size() / 2);
      switch (options_.fault) {
        case Fault::drop_mid_output:
          ssh_channel_write(channel, half.data(), static_cast<uint32_t>(half.size()));
          ssh_blocking_flush(session, 2000);
          // Gone without a disconnect message: the TCP connection just ends.
          shutdown(fd, SHUT_RDWR);
          closed_by_us = true;
          break;
        case Fault::stall: {
          ssh_channel_write(channel, half.data(), static_cast<uint32_t>(half.size()));
          ssh_blocking_flush(session, 2000);
          std::unique_lock lock(mutex_);
          // Keeps the connection open and silent until the server is destroyed. The wait releases
          // mutex_, so commands() still works meanwhile, and the braces end the lock before
          // finish() takes it again.
          stop_cv_.wait(lock, [&] { return stopping_.load(); });
          closed_by_us = true;
          break;
        }
        case Fault::no_exit_status:
          ssh_channel_write(channel, out.data(), static_cast<uint32_t>(out.size()));
          ssh_channel_send_eof(channel);
          ssh_channel_close(channel);
          ssh_blocking_flush(session, 2000);
          break;
        default:
          ssh_channel_write(channel, out.data(), static_cast<uint32_t>(out.size()));
          // Sent before the close, as nothing can follow on a closed channel.
          ssh_channel_request_send_exit_status(channel, options_.exit_status);
          ssh_channel_send_eof(channel);
          ssh_channel_close(channel);
          ssh_blocking_flush(session, 2000);
          break;
      }
      break;
    }
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
  if (!closed_by_us) {
    // Give the client a moment to read what was sent before the disconnect.
    for (int i = 0; i < 20 && !stopping_ && ssh_is_connected(session); ++i) {
      ssh_message msg = nullptr;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        msg = ssh_message_get(session);
        if (!msg) break;
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
      }
    }
  }
  // The channel belongs to the session, so it is freed first.
  if (channel) ssh_channel_free(channel);
  finish();
}

}  // namespace vd::tablet_bench

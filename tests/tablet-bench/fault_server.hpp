// A small SSH server of our own (libssh server API) for what OpenSSH cannot be made to do: present
// another host key, drop the connection in the middle of a command's output, stall, close a channel
// without an exit status, refuse every login. It records whether any authentication request arrived.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace vd::tablet_bench {

enum class Fault {
  none,            // a well-behaved server, with its own (different) host key
  drop_mid_output, // sends half the output, then closes the TCP connection without a word
  stall,           // sends half the output, then never sends anything again
  no_exit_status,  // sends the output and closes the channel without an exit status
  refuse_login,    // refuses every authentication request
};

struct FaultServerOptions {
  Fault fault = Fault::none;
  // Password that logs in as root (any other is refused).
  std::string password;
  // What every command prints on standard output, and its exit status.
  std::string output = "fault server output\n";
  // Sent on standard error before the output, each piece in a packet of its own.
  std::vector<std::string> error_pieces;
  int exit_status = 0;
  // Where to listen: inside this network namespace (a descriptor, -1 for the process's own), at this
  // address and port (0 picks a free port).
  int netns_fd = -1;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

class FaultServer {
 public:
  static Result<std::unique_ptr<FaultServer>> start(FaultServerOptions options);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "SHA256:..." of this server's host key (made fresh for each server).
  const std::string& host_key_fingerprint() const { return fingerprint_; }
  // True once any client sent an authentication request (of any method).
  bool authentication_requested() const { return auth_requests_.load() > 0; }
  int authentication_requests() const { return auth_requests_.load(); }
  int connections() const { return connections_.load(); }
  // Session channels a client opened (counted when the open request arrives).
  int channels_opened() const { return channels_opened_.load(); }
  std::vector<std::string> commands() const;

 private:
  FaultServer() = default;
  void serve();
  void handle(int fd, void* session);

  FaultServerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  void* bind_ = nullptr;  // ssh_bind, owning the host key
  std::atomic<int> auth_requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> channels_opened_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<std::string> commands_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vd::tablet_bench

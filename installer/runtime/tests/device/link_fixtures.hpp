#pragma once

// Real SSH servers for the link tests, all on 127.0.0.1 with a free high port:
// - LoopbackSshd: OpenSSH's sshd in its own mount and PID namespaces, with a private passwd and
//   shadow bound over the system's (only inside that namespace) and a fixed host key;
// - FaultServer: a small libssh server for what sshd cannot be made to do (record every
//   authentication request, fall silent after login).

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace vd::testing {

inline int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A loopback port whose connections the system completes but nobody ever reads or answers: a
// tablet that takes the TCP connection and never sends its SSH identification.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool listening_ = false;
};

// The password of the test tablet's root account; tests never print it.
inline const std::string kTestPassword = "bench-Pa55 word";

class LoopbackSshd {
 public:
  LoopbackSshd() : port_(free_loopback_port()) {
    auto root = dir_.path();
    std::filesystem::create_directories(root / "home/root/.ssh");
    std::filesystem::create_directories(root / "keys");
    make_key("host");
    make_key("other");
    std::string hash = shell_output("openssl passwd -6 -stdin <<'EOF'\n" + kTestPassword + "\nEOF");
    while (!hash.empty() && (hash.back() == '\n')) hash.pop_back();
    write_file(root / "passwd", "root:x:0:0:root:" + (root / "home/root").string() +
                                    ":/bin/sh\nsshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n");
    write_file(root / "shadow",
               "root:" + hash + ":19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n");
    ::chmod((root / "shadow").c_str(), 0600);
    write_file(root / "home/root/.ssh/authorized_keys", "");
    start("host");
  }
  ~LoopbackSshd() { stop(); }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log_path() const { return dir_.path() / "sshd.log"; }
  // The fingerprint OpenSSH shows for one of the fixture's host keys.
  std::string fingerprint(const std::string& key) const {
    std::string line = shell_output("ssh-keygen -l -E sha256 -f " +
                                    (dir_.path() / "keys" / (key + ".pub")).string());
    auto start = line.find("SHA256:");
    return line.substr(start, line.find(' ', start) - start);
  }
  void authorize(const std::string& public_line) {
    write_file(dir_.path() / "home/root/.ssh/authorized_keys", public_line + "\n");
  }

  // A restart: every process of the server ends, then it comes back with the given host key.
  void restart(const std::string& key = "host") {
    stop();
    start(key);
  }

  void stop() {
    if (pid_ > 0) {
      // The group holds unshare and the namespace's first process; when that one ends the
      // kernel ends every process of the namespace, which takes a moment.
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (port_accepts(port_) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

 private:
  void make_key(const std::string& name) {
    run_shell("ssh-keygen -q -t ed25519 -N '' -C test -f " +
              (dir_.path() / "keys" / name).string() + " </dev/null >/dev/null");
  }

  void start(const std::string& key) {
    auto root = dir_.path();
    std::filesystem::remove(log_path());  // each run of the server starts its own log
    write_file(root / "sshd_config",
               "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\nHostKey " +
                   (root / "keys" / key).string() +
                   "\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                   "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nStrictModes no\n"
                   "UseDNS no\nPidFile none\nPrintMotd no\nPrintLastLog no\n"
                   "AuthorizedKeysFile .ssh/authorized_keys\nLogLevel VERBOSE\n");
    std::string script = "mount --bind " + (root / "passwd").string() +
                         " /etc/passwd && mount --bind " + (root / "shadow").string() +
                         " /etc/shadow && mount -t tmpfs tmpfs /run && " +
                         "mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -f " +
                         (root / "sshd_config").string() + " -E " + log_path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no server behind
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "--pid",
              "--fork", "--kill-child", "/bin/sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ready_ = wait_for_port(port_, std::chrono::seconds(5));
  }

 public:
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A libssh server that accepts one connection and does one fault.
class FaultServer {
 public:
  enum class Mode {
    kRefuseLogins,      // answers every authentication request with a refusal, recording it
    kSilentAfterLogin,  // accepts the password, then never reads or answers anything again
  };

  explicit FaultServer(Mode mode) : mode_(mode) {
    ssh_init();
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key_);
    bind_ = ssh_bind_new();
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    port_ = free_loopback_port();
    unsigned int port = port_;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(key_));
    listening_ = ssh_bind_listen(bind_) == SSH_OK;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~FaultServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ssh_bind_free(bind_);
    ssh_key_free(key_);
  }

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> auth_methods() const {
    std::lock_guard lock(mutex_);
    return auth_methods_;
  }
  bool accepted() const { return accepted_; }

 private:
  void serve() {
    int fd = ssh_bind_get_fd(bind_);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssh_session session = ssh_new();
      if (ssh_bind_accept(bind_, session) != SSH_OK) {
        ssh_free(session);
        continue;
      }
      accepted_ = true;
      handle(session);
      ssh_disconnect(session);
      ssh_free(session);
      return;
    }
  }

  void handle(ssh_session session) {
    if (ssh_handle_key_exchange(session) != SSH_OK) return;
    ssh_set_blocking(session, 0);
    while (!stop_) {
      pollfd p{ssh_get_fd(session), POLLIN, 0};
      ::poll(&p, 1, 50);
      ssh_message message = ssh_message_get(session);
      if (message == nullptr) {
        if (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
        continue;
      }
      if (ssh_message_type(message) == SSH_REQUEST_AUTH) {
        int subtype = ssh_message_subtype(message);
        {
          std::lock_guard lock(mutex_);
          auth_methods_.push_back(subtype == SSH_AUTH_METHOD_PASSWORD    ? "password"
                                  : subtype == SSH_AUTH_METHOD_PUBLICKEY ? "publickey"
                                  : subtype == SSH_AUTH_METHOD_NONE      ? "none"
                                                                         : "other");
        }
        if (mode_ == Mode::kSilentAfterLogin && subtype == SSH_AUTH_METHOD_PASSWORD) {
          ssh_message_auth_reply_success(message, 0);
          ssh_message_free(message);
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
      }
      ssh_message_reply_default(message);
      ssh_message_free(message);
    }
  }

  Mode mode_;
  ssh_key key_ = nullptr;
  ssh_bind bind_ = nullptr;
  std::uint16_t port_ = 0;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> auth_methods_;
  std::thread thread_;
};

}  // namespace vd::testing

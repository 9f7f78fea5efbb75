#pragma once

// Login secrets of a tablet session: held in memory only, never printable or serialisable.

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

namespace vd::runtime {

// The password the user typed. It has no stream, format or JSON conversion on purpose; the only
// way to read it is `reveal_for_login`, which the login calls. Its bytes are wiped on destruction.
class TabletCredentials {
 public:
  explicit TabletCredentials(std::string password) : password_(std::move(password)) {}
  TabletCredentials(const TabletCredentials& other) : password_(other.password_) {}
  TabletCredentials& operator=(const TabletCredentials& other);
  TabletCredentials(TabletCredentials&& other) noexcept;
  TabletCredentials& operator=(TabletCredentials&& other) noexcept;
  ~TabletCredentials();

  // Valid only while this object lives; for handing the password to the SSH client.
  const char* reveal_for_login() const { return password_.c_str(); }

 private:
  void wipe() noexcept;
  std::string password_;
};

// An Ed25519 private key held only in memory (the temporary reboot key); shared by handle.
class SshPrivateKey {
 public:
  explicit SshPrivateKey(ssh_key key) : key_(key) {}
  SshPrivateKey(const SshPrivateKey&) = delete;
  SshPrivateKey& operator=(const SshPrivateKey&) = delete;
  ~SshPrivateKey() { ssh_key_free(key_); }
  ssh_key get() const { return key_; }

 private:
  ssh_key key_;
};

}  // namespace vd::runtime

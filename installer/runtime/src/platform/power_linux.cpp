/*
 * Blocks system sleep on Linux by asking logind for an inhibitor and keeping the descriptor it
 * answers with. create_power_request connects, sends one Inhibit call, copies the descriptor out
 * of the reply and wraps it in a LogindInhibitor. The connection and messages are local and
 * released on every return; the inhibitor depends only on the descriptor and outlives them.
 */
#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.hpp"
#include "platform/power.hpp"

namespace vd::platform {
namespace {

// The call's own limit keeps a stalled service from holding the worker thread much beyond the
// caller's 10-second bound.
constexpr std::uint64_t kInhibitCallTimeoutUsec = 10'000'000;

// Owns one bus connection. out() is handed to the sd-bus call that fills it, and a pointer left
// null is not released.
class BusRef {
 public:
  ~BusRef() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  sd_bus** out() { return &bus_; }
  sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

class MessageRef {
 public:
  ~MessageRef() {
    if (message_) sd_bus_message_unref(message_);
  }
  sd_bus_message** out() { return &message_; }
  sd_bus_message* get() const { return message_; }

 private:
  sd_bus_message* message_ = nullptr;
};

// sd-bus returns failures as negative errno values, so -EACCES becomes EACCES here.
Error bus_errno(int negative_errno) { return Error::from_errno(-negative_errno); }

class LogindInhibitor final : public PowerRequest {
 public:
  explicit LogindInhibitor(FileHandle fd) : fd_(std::move(fd)) {}
  // Closing the descriptor ends the inhibitor.

 private:
  FileHandle fd_;
};

class LogindBackend final : public PowerBackend {
 public:
  explicit LogindBackend(std::string address) : address_(std::move(address)) {}

  std::string_view name() const override { return "logind_inhibitor"; }

  Result<std::unique_ptr<PowerRequest>> create_power_request() override {
    // Declared before the messages, so it is destroyed after them.
    BusRef bus;
    int r;
    if (address_.empty()) {
      r = sd_bus_open_system(bus.out());
    } else {
      // Each step runs only if the one before succeeded, so r keeps the first failure. Address,
      // client mode and descriptor passing must be set before sd_bus_start; without descriptor
      // passing the reply could not deliver its descriptor.
      r = sd_bus_new(bus.out());
      if (r >= 0) r = sd_bus_set_address(bus.get(), address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
      if (r >= 0) r = sd_bus_negotiate_fds(bus.get(), 1);
      if (r >= 0) r = sd_bus_start(bus.get());
    }
    if (r < 0) return bus_errno(r).context("system bus connection failed");

    MessageRef call;
    r = sd_bus_message_new_method_call(bus.get(), call.out(), "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "Inhibit");
    if (r >= 0) {
      // sd-bus reads C strings, and a string_view does not promise a terminator, hence the copy.
      const std::string why(kPowerRequestReason);
      // In order: what to inhibit, who asks, why, and the mode.
      r = sd_bus_message_append(call.get(), "ssss", "sleep", "verdane-installer", why.c_str(),
                                "block");
    }
    if (r < 0) return bus_errno(r).context("logind Inhibit request failed");

    sd_bus_error error = SD_BUS_ERROR_NULL;
    MessageRef reply;
    r = sd_bus_call(bus.get(), call.get(), kInhibitCallTimeoutUsec, &error, reply.out());
    if (r < 0) {
      std::string cause;
      // An error with a name came over the bus and is reported as name and message; otherwise only
      // the errno is known. The text is copied before the free, which releases those strings.
      if (sd_bus_error_is_set(&error)) {
        cause =
            std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
        sd_bus_error_free(&error);
        return Error(cause).context("logind Inhibit request failed");
      }
      sd_bus_error_free(&error);
      return bus_errno(r).context("logind Inhibit request failed");
    }
    sd_bus_error_free(&error);

    int received = -1;
    r = sd_bus_message_read(reply.get(), "h", &received);
    // A negative result is a read failure; zero means the message had nothing to read.
    if (r <= 0) {
      return (r < 0 ? bus_errno(r) : Error("no descriptor in the answer"))
          .context("logind Inhibit reply carried no file descriptor");
    }
    // The received descriptor belongs to the message; keep a copy of our own.
    int fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    // The copy is numbered 3 or higher, clear of the standard streams, and is closed on exec, so a
    // child program cannot keep the inhibitor alive.
    if (fd < 0)
      return Error::from_errno(errno).context("logind Inhibit reply carried no file descriptor");
    return std::unique_ptr<PowerRequest>(std::make_unique<LogindInhibitor>(FileHandle(fd)));
  }

 private:
  std::string address_;  // empty: the system bus
};

}  // namespace

std::shared_ptr<PowerBackend> system_power_backend() { return std::make_shared<LogindBackend>(""); }

std::shared_ptr<PowerBackend> logind_power_backend_at(std::string bus_address) {
  return std::make_shared<LogindBackend>(std::move(bus_address));
}

}  // namespace vd::platform

#pragma once

// A scripted stand-in for the kernel under the helper's logic: a fake clock, a fake uinput device
// that decodes what is written to it, standard input as a timeline of poll results, and standard
// output and error as byte strings. It checks the arguments of every call and notes any that the
// real kernel would not get from a correct helper.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vd::awake::testing {

inline constexpr std::int64_t kSecond = 1000000000;

// What the next poll on standard input reports, and when: `after_ns` counts from the moment the
// previous step was used up (the first step: from the start of the run).
struct InputStep {
  enum class Kind {
    kData,         // readable; reads hand out `data`, at most the requested count at a time
    kEndOfInput,   // readable; the read answers 0
    kHangup,       // POLLHUP alone
    kHangupData,   // POLLIN | POLLHUP with `data` waiting
    kPollErr,      // POLLERR
    kPollNval,     // POLLNVAL
    kPollFails,    // ppoll answers -error
    kReadFails,    // readable; the read answers -error
    kNotReadable,  // ppoll answers 1 with revents POLLOUT only
  };
  Kind kind;
  std::int64_t after_ns = 0;
  std::string data;
  long error = 0;
};

struct DeviceEvent {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  bool operator==(const DeviceEvent&) const = default;
};

class FakeSystem {
 public:
  // Script.
  long open_answer = 3;               // descriptor, or -error
  unsigned long failing_request = 0;  // ioctl request that answers ioctl_error (0: none)
  long ioctl_error = -22;
  long nanosleep_answer = 0;
  std::deque<InputStep> input;  // empty: silence forever
  // Answers of successive writes on the device and on standard output and error: a positive
  // number accepts at most that many bytes, 0 or less is answered as it is. When the list runs
  // out, writes complete.
  std::deque<long> device_writes;
  std::deque<long> stdout_writes;
  std::deque<long> stderr_writes;

  // Observations.
  std::vector<std::string> trace;       // one line per call, with its answer
  std::vector<std::string> violations;  // arguments a correct helper would never pass
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::string setup_record;  // the bytes handed over with UI_DEV_SETUP
  std::vector<DeviceEvent> events;
  bool device_created = false;
  bool device_destroyed = false;
  bool device_closed = false;
  std::int64_t now_ns = 0;
  std::optional<int> exit_status;

  // Runs the helper to its exit against this script.
  void run();

  long dispatch(long number, long a0, long a1, long a2, long a3, long a4, long a5);

 private:
  long do_openat(long dirfd, long path, long flags, long mode);
  long do_ioctl(long fd, long request, long argument);
  long do_write(long fd, long buffer, long count);
  long do_read(long fd, long buffer, long count);
  long do_ppoll(long fds, long nfds, long timeout, long sigmask);
  long do_nanosleep(long request, long remaining);
  long do_close(long fd);
  static long take_answer(std::deque<long>& answers, long count);

  std::string pending_device_bytes_;
  std::int64_t base_ns_ = 0;  // when the previous input step was used up
  long calls_ = 0;
};

}  // namespace vd::awake::testing

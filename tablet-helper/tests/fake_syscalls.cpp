/*
 * Answers the helper's system calls from a script and records what it did, so a whole run happens
 * inside one test process without waiting. run points a global at the fake and starts the helper;
 * raw_syscall then hands each call to dispatch, which picks a handler and leaves a line in the
 * trace. The poll and read handlers share the front input step and the moment the previous one was
 * used up, and only poll and pause move the clock. Wrong arguments are noted as violations and the
 * run goes on; an exception carries the exit status back to run.
 */
#include "fake_syscalls.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "helper_logic.hpp"

namespace vd::awake {
namespace {

// Set only while run is active, because raw_syscall has no parameter that could carry the fake.
// Being one plain global, it allows one running fake at a time.
testing::FakeSystem* current = nullptr;

// Thrown in place of ending the process; it unwinds through the helper's frames up to run.
struct Exited {
  int status;
};

// A type of its own, so run does not take it for a normal exit: it rethrows it and the test fails.
struct RunawayHelper : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
  if (current == nullptr) throw std::logic_error("raw_syscall outside FakeSystem::run");
  return current->dispatch(number, a0, a1, a2, a3, a4, a5);
}

}  // namespace vd::awake

namespace vd::awake::testing {
namespace {

// The helper runs in the same process, so an address passed as a long is valid here once cast
// back.
template <typename T>
T* at(long address) {
  return reinterpret_cast<T*>(address);
}

std::string request_name(unsigned long request) {
  switch (request) {
    case kUiSetEvbit:
      return "UI_SET_EVBIT";
    case kUiSetKeybit:
      return "UI_SET_KEYBIT";
    case kUiDevSetup:
      return "UI_DEV_SETUP";
    case kUiDevCreate:
      return "UI_DEV_CREATE";
    case kUiDevDestroy:
      return "UI_DEV_DESTROY";
  }
  return "request " + std::to_string(request);
}

}  // namespace

// Plays the script once. Nothing is reset at the start, so a second run on the same object would
// meet a used-up script and the old observations; each run needs a fresh FakeSystem.
void FakeSystem::run() {
  current = this;
  try {
    awake_helper_main();
  } catch (const Exited& exited) {
    exit_status = exited.status;
  } catch (...) {
    // Cleared on this path too, or the global would still point at this fake after the test has
    // destroyed it.
    current = nullptr;
    throw;
  }
  current = nullptr;
}

long FakeSystem::dispatch(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
  // Turns an endless loop in the helper into a test failure instead of a hang.
  if (++calls_ > 100000) throw RunawayHelper("the helper made more than 100000 system calls");
  switch (number) {
    case kSysOpenat:
      return do_openat(a0, a1, a2, a3);
    case kSysIoctl:
      return do_ioctl(a0, a1, a2);
    case kSysWrite:
      return do_write(a0, a1, a2);
    case kSysRead:
      return do_read(a0, a1, a2);
    case kSysPpoll:
      return do_ppoll(a0, a1, a2, a3);
    case kSysNanosleep:
      return do_nanosleep(a0, a1);
    case kSysClose:
      return do_close(a0);
    case kSysExit:
      trace.push_back("exit(" + std::to_string(a0) + ")");
      // Returning is not an option: exit_now repeats the call for as long as it comes back.
      throw Exited{static_cast<int>(a0)};
  }
  (void)a4;
  (void)a5;
  violations.push_back("unexpected system call " + std::to_string(number));
  return -38;  // ENOSYS
}

long FakeSystem::do_openat(long dirfd, long path, long flags, long mode) {
  const char* name = at<const char>(path);
  if (dirfd != kAtFdcwd || std::strcmp(name, "/dev/uinput") != 0 || flags != 0x801 || mode != 0) {
    violations.push_back("openat with unexpected arguments");
  }
  trace.push_back("openat(AT_FDCWD, " + std::string(name) +
                  ", 0x801, 0) = " + std::to_string(open_answer));
  return open_answer;
}

long FakeSystem::do_ioctl(long fd, long request_argument, long argument) {
  unsigned long request = static_cast<unsigned long>(request_argument);
  // The scripted answer to openat doubles as the device's descriptor, 3 by default.
  if (fd != open_answer) violations.push_back("ioctl on a descriptor that is not the device");
  long answer = request == failing_request ? ioctl_error : 0;
  std::string shown = std::to_string(argument);
  if (request == kUiDevSetup) {
    // Copied as raw bytes with an explicit size, since the record contains zero bytes, and kept
    // even when the script refuses the request.
    setup_record.assign(at<const char>(argument), sizeof(UinputSetup));
    shown = "record";
  }
  if (request == kUiDevCreate && answer == 0) device_created = true;
  if (request == kUiDevDestroy) {
    if (!device_created) violations.push_back("UI_DEV_DESTROY without a created device");
    device_destroyed = true;
  }
  if (device_closed) violations.push_back("ioctl after close");
  trace.push_back("ioctl(" + std::to_string(fd) + ", " + request_name(request) + ", " + shown +
                  ") = " + std::to_string(answer));
  return answer;
}

// Caps a scripted acceptance at what was offered: 10 for a 24-byte write answers 10, and 24 for
// the 14 bytes left answers 14. Zero and negative answers pass unchanged, and an empty list
// accepts everything.
long FakeSystem::take_answer(std::deque<long>& answers, long count) {
  if (answers.empty()) return count;
  long answer = answers.front();
  answers.pop_front();
  return answer > 0 ? std::min(answer, count) : answer;
}

long FakeSystem::do_write(long fd, long buffer, long count) {
  const char* bytes = at<const char>(buffer);
  long answer;
  if (count <= 0) violations.push_back("write of " + std::to_string(count) + " bytes");
  if (fd == 1) {
    answer = take_answer(stdout_writes, count);
    if (answer > 0) stdout_bytes.append(bytes, static_cast<std::size_t>(answer));
  } else if (fd == 2) {
    answer = take_answer(stderr_writes, count);
    if (answer > 0) stderr_bytes.append(bytes, static_cast<std::size_t>(answer));
  } else if (fd == open_answer) {
    if (!device_created || device_destroyed || device_closed) {
      violations.push_back("event written while the device does not exist");
    }
    answer = take_answer(device_writes, count);
    if (answer > 0) {
      pending_device_bytes_.append(bytes, static_cast<std::size_t>(answer));
      // Events are cut from the joined bytes, so a record split over writes of 1 and 23 bytes
      // still counts as one event, and an unfinished record never shows up in events.
      while (pending_device_bytes_.size() >= sizeof(InputEvent)) {
        InputEvent event;
        std::memcpy(&event, pending_device_bytes_.data(), sizeof event);
        pending_device_bytes_.erase(0, sizeof event);
        if (event.time_seconds != 0 || event.time_microseconds != 0) {
          violations.push_back("event with a time stamp");
        }
        events.push_back({event.type, event.code, event.value});
      }
    }
  } else {
    violations.push_back("write to descriptor " + std::to_string(fd));
    answer = -9;  // EBADF
  }
  trace.push_back("write(" + std::to_string(fd) + ", " + std::to_string(count) +
                  ") = " + std::to_string(answer));
  return answer;
}

long FakeSystem::do_read(long fd, long buffer, long count) {
  if (fd != 0 || count != kInputBufferSize || buffer == 0) {
    violations.push_back("read with unexpected arguments");
  }
  long answer = 0;
  if (input.empty()) {
    violations.push_back("read without a readable input");
  } else {
    InputStep& step = input.front();
    switch (step.kind) {
      case InputStep::Kind::kData: {
        answer = std::min<long>(count, static_cast<long>(step.data.size()));
        std::memcpy(at<char>(buffer), step.data.data(), static_cast<std::size_t>(answer));
        // While bytes remain, the step stays in front with its old start time, so the next poll is
        // ready at once: 100 bytes are read as 64 and then 36.
        step.data.erase(0, static_cast<std::size_t>(answer));
        if (step.data.empty()) {
          input.pop_front();
          base_ns_ = now_ns;
        }
        break;
      }
      // The step is not removed, so standard input stays at its end for any later poll and read.
      case InputStep::Kind::kEndOfInput:
        answer = 0;
        break;
      case InputStep::Kind::kReadFails:
        answer = step.error;
        input.pop_front();
        base_ns_ = now_ns;
        break;
      // Among others this catches kHangupData: its data is there, but the helper must stop at the
      // hang-up without reading it.
      default:
        violations.push_back("read although poll did not report input");
        answer = -11;
    }
  }
  trace.push_back("read(0, " + std::to_string(count) + ") = " + std::to_string(answer));
  return answer;
}

long FakeSystem::do_ppoll(long fds, long nfds, long timeout, long sigmask) {
  PollFd* entry = at<PollFd>(fds);
  Timespec* limit = at<Timespec>(timeout);
  if (nfds != 1 || entry == nullptr || entry->fd != 0 || entry->events != kPollIn) {
    violations.push_back("ppoll on something other than standard input for POLLIN");
  }
  if (entry != nullptr && entry->revents != 0) violations.push_back("ppoll with stale revents");
  if (limit == nullptr || limit->seconds != 600 || limit->nanoseconds != 0) {
    violations.push_back("ppoll without a fresh 600-second limit");
  }
  if (sigmask != 0) violations.push_back("ppoll with a signal mask");

  std::int64_t limit_ns = limit ? limit->seconds * kSecond + limit->nanoseconds : 0;
  long answer = 0;
  short revents = 0;
  std::int64_t started = now_ns;
  // A step due exactly at the limit still counts as input. Without one in time, the clock jumps by
  // the full limit and the answer stays 0.
  if (input.empty() || base_ns_ + input.front().after_ns > now_ns + limit_ns) {
    now_ns += limit_ns;
  } else {
    InputStep& step = input.front();
    // A step may already be overdue, for instance when data is left from a partial read; the
    // maximum keeps the clock from running backwards.
    now_ns = std::max(now_ns, base_ns_ + step.after_ns);
    answer = 1;
    switch (step.kind) {
      case InputStep::Kind::kData:
      case InputStep::Kind::kEndOfInput:
      case InputStep::Kind::kReadFails:
        revents = kPollIn;
        break;
      case InputStep::Kind::kHangup:
        revents = kPollHup;
        break;
      case InputStep::Kind::kHangupData:
        revents = kPollIn | kPollHup;
        break;
      case InputStep::Kind::kPollErr:
        revents = kPollErr;
        break;
      case InputStep::Kind::kPollNval:
        revents = kPollNval;
        break;
      case InputStep::Kind::kPollFails:
        answer = step.error;
        // Used up here because no read follows a failed poll; the same holds for kNotReadable,
        // which would otherwise be reported again without end.
        input.pop_front();
        base_ns_ = now_ns;
        break;
      case InputStep::Kind::kNotReadable:
        revents = 0x4;  // POLLOUT
        input.pop_front();
        base_ns_ = now_ns;
        break;
    }
  }
  if (entry != nullptr && answer >= 0) entry->revents = revents;
  if (limit != nullptr) {
    // Like the kernel, leave the time that remained in the caller's limit.
    std::int64_t left = std::max<std::int64_t>(0, limit_ns - (now_ns - started));
    limit->seconds = left / kSecond;
    limit->nanoseconds = left % kSecond;
  }
  trace.push_back("ppoll = " + std::to_string(answer) + " revents " + std::to_string(revents));
  return answer;
}

long FakeSystem::do_nanosleep(long request, long remaining) {
  const Timespec* pause = at<const Timespec>(request);
  if (pause == nullptr || pause->seconds != 0 || pause->nanoseconds != 250000000 ||
      remaining != 0) {
    violations.push_back("nanosleep other than 250 ms");
  }
  if (!device_created) violations.push_back("pause before the device exists");
  // The clock moves by the full pause even when the scripted answer is an error.
  if (pause != nullptr) now_ns += pause->seconds * kSecond + pause->nanoseconds;
  trace.push_back("nanosleep(250ms) = " + std::to_string(nanosleep_answer));
  return nanosleep_answer;
}

long FakeSystem::do_close(long fd) {
  if (fd != open_answer) violations.push_back("close of descriptor " + std::to_string(fd));
  if (device_closed) violations.push_back("device closed twice");
  // Remembered so that a later ioctl, event write or second close is noted as a violation.
  device_closed = true;
  trace.push_back("close(" + std::to_string(fd) + ") = 0");
  return 0;
}

}  // namespace vd::awake::testing

// vd-awake-sim: the keep-awake helper's own logic, built for the host over a simulated input
// device, for machines whose kernel has no uinput (the tablet bench, host tests).
//
// Standard input, output and error, the poll, the reads and the pause are the real system calls.
// Only "/dev/uinput" is simulated, the way the kernel's uinput answers: the setup requests are
// accepted before creation and refused after it, creation needs the setup record first, events are
// taken in whole 24-byte records and only once the device exists.
//
// Where presses go: the environment variable VD_AWAKE_SIM_PRESSES names a file; every press of the
// wakeup key (EV_KEY, KEY_WAKEUP, value 1) appends the line "KEY_WAKEUP" to it, one line per press,
// in one append each, so several simulators may share one file. Without the variable the device
// node counts as missing: the helper reports itself unavailable and exits with status 1.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "helper_logic.hpp"

namespace vd::awake {
namespace {

struct SimulatedDevice {
  long fd = -1;  // the presses file, standing in for the device's descriptor
  bool key_events = false;
  bool wakeup_key = false;
  bool setup_done = false;
  bool created = false;
};

SimulatedDevice device;

long answer(long result) { return result < 0 ? -errno : result; }

long open_device(const char* path, long flags) {
  if (std::strcmp(path, kUinputPath) != 0) return -ENOENT;
  if ((flags & O_ACCMODE) == O_RDONLY) return -EACCES;
  const char* presses = std::getenv("VD_AWAKE_SIM_PRESSES");
  if (presses == nullptr || presses[0] == '\0') return -ENOENT;
  if (device.fd >= 0) return -EBUSY;
  long fd = answer(::open(presses, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd >= 0) device = SimulatedDevice{fd};
  return fd;
}

long device_ioctl(unsigned long request, long argument) {
  switch (request) {
    case kUiSetEvbit:
      if (device.created) return -EINVAL;
      if (argument == kEvKey) device.key_events = true;
      return 0;
    case kUiSetKeybit:
      if (device.created) return -EINVAL;
      if (argument == kKeyWakeup) device.wakeup_key = true;
      return 0;
    case kUiDevSetup: {
      if (device.created) return -EINVAL;
      UinputSetup setup;
      std::memcpy(&setup, reinterpret_cast<const void*>(argument), sizeof setup);
      if (setup.name[0] == '\0' || std::memchr(setup.name, '\0', sizeof setup.name) == nullptr) {
        return -EINVAL;
      }
      device.setup_done = true;
      return 0;
    }
    case kUiDevCreate:
      if (device.created || !device.setup_done) return -EINVAL;
      device.created = true;
      return 0;
    case kUiDevDestroy:
      if (!device.created) return -EINVAL;
      device.created = false;
      return 0;
  }
  return -ENOTTY;
}

long device_write(const char* bytes, long count) {
  if (!device.created) return -EINVAL;
  if (count < static_cast<long>(sizeof(InputEvent))) return -EINVAL;
  long taken = 0;
  for (; taken + static_cast<long>(sizeof(InputEvent)) <= count; taken += sizeof(InputEvent)) {
    InputEvent event;
    std::memcpy(&event, bytes + taken, sizeof event);
    bool press = event.type == kEvKey && event.code == kKeyWakeup && event.value == 1;
    if (press && device.key_events && device.wakeup_key) {
      static const char line[] = "KEY_WAKEUP\n";
      if (::write(static_cast<int>(device.fd), line, sizeof line - 1) < 0) return -errno;
    }
  }
  return taken;
}

}  // namespace

long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
  bool on_device = device.fd >= 0 && a0 == device.fd;
  switch (number) {
    case kSysOpenat:
      if (a0 != kAtFdcwd) return -EINVAL;
      return open_device(reinterpret_cast<const char*>(a1), a2);
    case kSysIoctl:
      return on_device ? device_ioctl(static_cast<unsigned long>(a1), a2) : -ENOTTY;
    case kSysClose:
      if (on_device) device = SimulatedDevice{};
      return answer(::close(static_cast<int>(a0)));
    case kSysWrite:
      if (on_device) return device_write(reinterpret_cast<const char*>(a1), a2);
      return answer(::write(static_cast<int>(a0), reinterpret_cast<const void*>(a1),
                            static_cast<size_t>(a2)));
    case kSysRead:
      if (on_device) return -EINVAL;
      return answer(
          ::read(static_cast<int>(a0), reinterpret_cast<void*>(a1), static_cast<size_t>(a2)));
    case kSysPpoll:
      return answer(::syscall(SYS_ppoll, a0, a1, a2, a3, a4));
    case kSysNanosleep:
      return answer(::syscall(SYS_nanosleep, a0, a1));
    case kSysExit:
      ::_exit(static_cast<int>(a0));
  }
  (void)a5;
  return -ENOSYS;
}

}  // namespace vd::awake

int main() { vd::awake::awake_helper_main(); }

/*
 * Creates a virtual input device, presses its wakeup key once, then presses it again for each
 * successful read from standard input until input ends, fails or stays silent for the whole limit.
 * Each system service goes through raw_syscall, so the layer linked beneath decides whether a real
 * kernel answers. Status 1 means that setup or the first press failed; after that each way out of
 * the loop ends with status 0, and a marker on standard error is the only sign of trouble.
 */
#include "helper_logic.hpp"

namespace vd::awake {
namespace {

long sys(long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
         long a5 = 0) {
  return raw_syscall(number, a0, a1, a2, a3, a4, a5);
}

long address(const void* pointer) { return reinterpret_cast<long>(pointer); }

long ioctl(long fd, unsigned long request, long argument) {
  return sys(kSysIoctl, fd, static_cast<long>(request), argument);
}

// Writes all bytes, continuing after partial writes; false as soon as a write answers 0 or less.
bool write_all(long fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    long written = sys(kSysWrite, fd, address(bytes + done), static_cast<long>(size - done));
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

[[noreturn]] void remove_device_and_exit(long device, int status) {
  ioctl(device, kUiDevDestroy, 0);
  sys(kSysClose, device);
  exit_now(status);
}

}  // namespace

void write_text(long fd, const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  write_all(fd, text, length);
}

int emit_input_event(long fd, uint16_t type, uint16_t code, int32_t value) {
  InputEvent event = {0, 0, type, code, value};
  return write_all(fd, &event, sizeof event) ? 0 : -1;
}

// A failure after the press can leave the key down without its release, so the main routine
// answers it by removing the device.
int send_wakeup_pulse(long fd) {
  if (emit_input_event(fd, kEvKey, kKeyWakeup, 1) != 0) return -1;
  if (emit_input_event(fd, kEvSyn, kSynReport, 0) != 0) return -1;
  if (emit_input_event(fd, kEvKey, kKeyWakeup, 0) != 0) return -1;
  if (emit_input_event(fd, kEvSyn, kSynReport, 0) != 0) return -1;
  return 0;
}

void exit_now(int status) {
  for (;;) sys(kSysExit, status);
}

void awake_helper_main() {
  UinputSetup setup = {};
  setup.id.bustype = kBusUsb;
  setup.id.vendor = kVendor;
  setup.id.product = kProduct;
  setup.id.version = kVersion;
  // The terminator is not copied: the zeroed record supplies it, so the name must stay shorter
  // than 80 bytes (it has 24).
  for (size_t i = 0; kDeviceName[i] != '\0'; ++i) setup.name[i] = kDeviceName[i];
  setup.ff_effects_max = 0;

  long device = sys(kSysOpenat, kAtFdcwd, address(kUinputPath), kOpenFlags, 0);
  if (device < 0) {
    write_text(2, kUnavailableLine);
    exit_now(1);
  }
  if (ioctl(device, kUiSetEvbit, kEvKey) < 0 || ioctl(device, kUiSetKeybit, kKeyWakeup) < 0 ||
      ioctl(device, kUiDevSetup, address(&setup)) < 0 || ioctl(device, kUiDevCreate, 0) < 0) {
    write_text(2, kUnavailableLine);
    sys(kSysClose, device);
    exit_now(1);
  }

  // Give the input stack a moment to attach its handlers before the first press.
  Timespec settle = {0, kSettleNanoseconds};
  sys(kSysNanosleep, address(&settle), 0);

  if (send_wakeup_pulse(device) != 0) {
    write_text(2, kUnavailableLine);
    remove_device_and_exit(device, 1);
  }
  write_text(1, kAwakeLine);

  PollFd input = {0, kPollIn, 0};
  Timespec timeout;
  char buffer[kInputBufferSize];
  for (;;) {
    input.revents = 0;
    // Linux writes the unused time back into the limit; without this refill a heartbeat after 30 s
    // would leave only 570 s for the next wait.
    timeout.seconds = kInputTimeoutSeconds;
    timeout.nanoseconds = 0;
    long ready = sys(kSysPpoll, address(&input), 1, address(&timeout), 0, 0);
    if (ready == 0) {
      write_text(2, kTimeoutLine);
      break;
    }
    // Tested before kPollIn, so a hang-up ends the loop even when unread data is waiting.
    if (ready < 0 || (input.revents & (kPollErr | kPollHup | kPollNval)) != 0) {
      write_text(2, kUnavailableLine);
      break;
    }
    if ((input.revents & kPollIn) == 0) continue;
    // One read earns one pulse whatever its length: 100 waiting bytes come as 64 and 36 and give
    // two pulses.
    long got = sys(kSysRead, 0, address(buffer), kInputBufferSize);
    if (got == 0) break;
    if (got < 0 || send_wakeup_pulse(device) != 0) {
      write_text(2, kUnavailableLine);
      break;
    }
    write_text(1, kPulseLine);
  }
  remove_device_and_exit(device, 0);
}

}  // namespace vd::awake

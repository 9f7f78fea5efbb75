#pragma once

// The keep-awake helper's logic. It is freestanding: no C library, no heap, one thread, every
// system service through raw_syscall. The same source is compiled for the tablet (raw svc calls,
// start_aarch64.cpp) and for the host, where raw_syscall is a scripted fake (unit tests) or a
// simulated input device (vd-awake-sim).

#include <stddef.h>
#include <stdint.h>

namespace vd::awake {

// One system call with up to six arguments; a negative answer is the negated error number.
// The poll call needs all six (its signal-mask argument must be null), so no shorter form exists.
long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5);

// AArch64 system-call numbers. The host layers interpret the same numbers.
inline constexpr long kSysIoctl = 29;
inline constexpr long kSysOpenat = 56;
inline constexpr long kSysClose = 57;
inline constexpr long kSysRead = 63;
inline constexpr long kSysWrite = 64;
inline constexpr long kSysPpoll = 73;
inline constexpr long kSysExit = 93;
inline constexpr long kSysNanosleep = 101;

inline constexpr long kAtFdcwd = -100;
inline constexpr long kOpenFlags = 0x801;  // O_WRONLY | O_NONBLOCK

inline constexpr unsigned long kUiSetEvbit = 0x40045564;
inline constexpr unsigned long kUiSetKeybit = 0x40045565;
inline constexpr unsigned long kUiDevSetup = 0x405c5503;
inline constexpr unsigned long kUiDevCreate = 0x5501;
inline constexpr unsigned long kUiDevDestroy = 0x5502;

inline constexpr uint16_t kEvSyn = 0;
inline constexpr uint16_t kEvKey = 1;
inline constexpr uint16_t kSynReport = 0;
inline constexpr uint16_t kKeyWakeup = 143;

inline constexpr short kPollIn = 0x1;
inline constexpr short kPollErr = 0x8;
inline constexpr short kPollHup = 0x10;
inline constexpr short kPollNval = 0x20;

inline constexpr uint16_t kBusUsb = 3;
inline constexpr uint16_t kVendor = 0x2d1f;
inline constexpr uint16_t kProduct = 0x0001;
inline constexpr uint16_t kVersion = 0x0001;
inline constexpr char kDeviceName[] = "Verdane installer wakeup";
inline constexpr char kUinputPath[] = "/dev/uinput";

inline constexpr char kAwakeLine[] = "VDINSTALLER_AWAKE\n";
inline constexpr char kPulseLine[] = "VDINSTALLER_AWAKE_PULSE\n";
inline constexpr char kTimeoutLine[] = "VDINSTALLER_AWAKE_TIMEOUT\n";
inline constexpr char kUnavailableLine[] = "VDINSTALLER_ACTIVITY_UNAVAILABLE\n";

inline constexpr long kInputTimeoutSeconds = 600;
inline constexpr long kSettleNanoseconds = 250000000;
inline constexpr long kInputBufferSize = 64;

// Kernel ABI records (64-bit Linux layouts).
struct InputId {
  uint16_t bustype;
  uint16_t vendor;
  uint16_t product;
  uint16_t version;
};

struct UinputSetup {
  InputId id;
  char name[80];
  uint32_t ff_effects_max;
};
static_assert(sizeof(UinputSetup) == 92);

struct InputEvent {
  int64_t time_seconds;
  int64_t time_microseconds;
  uint16_t type;
  uint16_t code;
  int32_t value;
};
static_assert(sizeof(InputEvent) == 24);

struct PollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
static_assert(sizeof(PollFd) == 8);

struct Timespec {
  int64_t seconds;
  int64_t nanoseconds;
};
static_assert(sizeof(Timespec) == 16);

// Writes the whole NUL-terminated text; stops silently at the first write that answers 0 or less.
void write_text(long fd, const char* text);

// One event with a zero time stamp; 0, or -1 as soon as a write answers 0 or less.
int emit_input_event(long fd, uint16_t type, uint16_t code, int32_t value);

// Press and release of the wakeup key, each followed by a report; 0, or -1 at the first failure.
int send_wakeup_pulse(long fd);

[[noreturn]] void exit_now(int status);

[[noreturn]] void awake_helper_main();

}  // namespace vd::awake

// The tablet build's floor: the entry routine, the system-call instruction and the two memory
// routines that the compiler may call on its own. Nothing here is built for the host.

#include "helper_logic.hpp"

#if !defined(__aarch64__)
#error "start_aarch64.cpp is for the tablet build only"
#endif

namespace vd::awake {

long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a0;
  register long x1 __asm__("x1") = a1;
  register long x2 __asm__("x2") = a2;
  register long x3 __asm__("x3") = a3;
  register long x4 __asm__("x4") = a4;
  register long x5 __asm__("x5") = a5;
  __asm__ volatile("svc #0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory", "cc");
  return x0;
}

}  // namespace vd::awake

extern "C" {

[[noreturn]] void vd_awake_start() { vd::awake::awake_helper_main(); }

// The kernel enters with sp 16-byte aligned; clear the frame chain and go.
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  bl vd_awake_start\n"
    "  brk #0\n"
    ".size _start, . - _start\n");

// Plain byte loops; this file is compiled with -fno-builtin so they are not turned back into calls
// to themselves.
void* memset(void* target, int value, size_t size) {
  unsigned char* bytes = static_cast<unsigned char*>(target);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value);
  return target;
}

void* memcpy(void* target, const void* source, size_t size) {
  unsigned char* to = static_cast<unsigned char*>(target);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
  return target;
}

}  // extern "C"

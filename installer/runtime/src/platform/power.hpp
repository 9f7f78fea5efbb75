#pragma once

// Keeping the computer awake: a power request held for as long as its object lives.
//
// Linux backend, "logind_inhibitor": one logind "sleep" inhibitor in "block" mode, taken with the
// Manager's Inhibit call over the system bus. The inhibitor lasts while the returned file
// descriptor is open; dropping the request closes it. Display sleep is not blocked. The two Windows
// requests (system and execution) are one inhibitor here, so the Linux failure texts are:
//   - "system bus connection failed" over the system error (where Windows says
//     "PowerCreateRequest failed");
//   - "logind Inhibit request failed" over the bus error (where Windows says
//     "system sleep request failed" or "execution power request failed");
//   - "logind Inhibit reply carried no file descriptor" over the system error, when the answer
//     cannot be read or its descriptor cannot be kept.
//
// Windows backend, "windows_power_request": one power request object created with the reason above
// as its simple-string reason context, on which the system-required and execution-required
// requests are set. Dropping it clears the execution-required request, then the system-required
// one, then closes the handle.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

#if defined(_WIN32)
struct _REASON_CONTEXT;  // REASON_CONTEXT of <windows.h>
#endif

namespace vd::platform {

inline constexpr std::string_view kPowerRequestReason =
    "Installing or recovering Android on a USB-connected reMarkable tablet";

// A granted power request; given back when destroyed, on whatever thread destroys it.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // The backend text reported in events.
  virtual std::string_view name() const = 0;
  // Blocking; may take as long as the power service takes to answer.
  virtual Result<std::unique_ptr<PowerRequest>> create_power_request() = 0;
};

// The backend of this build's target system.
std::shared_ptr<PowerBackend> system_power_backend();

#if defined(_WIN32)
enum class WindowsPowerRequestType { SystemRequired, ExecutionRequired };

// The Win32 calls behind the Windows backend; tests replace them to refuse any one of them. Each
// failing call leaves its cause in the thread's last error, as the system calls do.
struct WindowsPowerCalls {
  std::function<void*(::_REASON_CONTEXT* reason)> create;  // HANDLE; null or invalid on failure
  std::function<bool(void* handle, WindowsPowerRequestType type)> set;
  std::function<bool(void* handle, WindowsPowerRequestType type)> clear;
  std::function<void(void* handle)> close;
};

// PowerCreateRequest, PowerSetRequest, PowerClearRequest and CloseHandle.
WindowsPowerCalls system_windows_power_calls();

std::shared_ptr<PowerBackend> windows_power_backend_with(WindowsPowerCalls calls);
#else
// The logind backend on a given bus address instead of the system bus (a private test bus).
std::shared_ptr<PowerBackend> logind_power_backend_at(std::string bus_address);
#endif

}  // namespace vd::platform

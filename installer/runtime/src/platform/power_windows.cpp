/*
 * Keeps Windows awake through a power request object on which two requests are set. The backend
 * makes the Win32 calls through a WindowsPowerCalls table, which it shares with each guard it
 * creates, so a guard can outlive the backend. The guard takes the handle as soon as it exists and
 * records each granted request, which makes its destructor the one cleanup path for both success
 * and failure.
 */
#include <windows.h>

#include <string>

#include "platform/power.hpp"
#include "platform/windows_error.hpp"

namespace vd::platform {
namespace {

POWER_REQUEST_TYPE win32_type(WindowsPowerRequestType type) {
  return type == WindowsPowerRequestType::SystemRequired ? PowerRequestSystemRequired
                                                         : PowerRequestExecutionRequired;
}

// Converts in two passes, first for the length and then for the text. The explicit input length
// leaves the terminator out of the count, so the string holds exactly the reason's characters.
std::wstring wide_reason() {
  const std::string reason(kPowerRequestReason);
  int size =
      MultiByteToWideChar(CP_UTF8, 0, reason.data(), static_cast<int>(reason.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, reason.data(), static_cast<int>(reason.size()), wide.data(),
                      size);
  return wide;
}

// The request object and which of its requests are set; gives back what is set when dropped.
class PowerRequestGuard final : public PowerRequest {
 public:
  PowerRequestGuard(std::shared_ptr<const WindowsPowerCalls> calls, HANDLE handle)
      : calls_(std::move(calls)), handle_(handle) {}
  // A copy would clear the requests and close the handle a second time.
  PowerRequestGuard(const PowerRequestGuard&) = delete;
  PowerRequestGuard& operator=(const PowerRequestGuard&) = delete;

  // Failures while giving the requests back are ignored: the process end clears them anyway.
  ~PowerRequestGuard() override {
    if (execution_set) calls_->clear(handle_, WindowsPowerRequestType::ExecutionRequired);
    if (system_set) calls_->clear(handle_, WindowsPowerRequestType::SystemRequired);
    calls_->close(handle_);
  }

  // Raised by the backend only after the matching set call succeeded, so the destructor clears
  // nothing that was not granted.
  bool system_set = false;
  bool execution_set = false;

 private:
  std::shared_ptr<const WindowsPowerCalls> calls_;
  HANDLE handle_;
};

class WindowsPowerBackend final : public PowerBackend {
 public:
  explicit WindowsPowerBackend(WindowsPowerCalls calls)
      : calls_(std::make_shared<const WindowsPowerCalls>(std::move(calls))) {}

  std::string_view name() const override { return "windows_power_request"; }

  Result<std::unique_ptr<PowerRequest>> create_power_request() override {
    // Must stay alive until create returns, since the context only points into it.
    std::wstring reason = wide_reason();  // NUL-terminated by the string itself
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    HANDLE handle = calls_->create(&context);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
      return last_windows_error().context("PowerCreateRequest failed");
    // From here an early return gives back what was obtained. If the second set fails, the guard
    // clears the system request and closes the handle.
    auto guard = std::make_unique<PowerRequestGuard>(calls_, handle);

    if (!calls_->set(handle, WindowsPowerRequestType::SystemRequired))
      return last_windows_error().context("system sleep request failed");
    guard->system_set = true;

    if (!calls_->set(handle, WindowsPowerRequestType::ExecutionRequired))
      return last_windows_error().context("execution power request failed");
    guard->execution_set = true;
    return std::unique_ptr<PowerRequest>(std::move(guard));
  }

 private:
  std::shared_ptr<const WindowsPowerCalls> calls_;
};

}  // namespace

// Binds the table to the real system calls, turning the BOOL results into bool. No call touches
// the last error afterwards, which the backend relies on.
WindowsPowerCalls system_windows_power_calls() {
  return WindowsPowerCalls{
      .create = [](_REASON_CONTEXT* reason) -> void* { return PowerCreateRequest(reason); },
      .set =
          [](void* handle, WindowsPowerRequestType type) {
            return PowerSetRequest(handle, win32_type(type)) != 0;
          },
      .clear =
          [](void* handle, WindowsPowerRequestType type) {
            return PowerClearRequest(handle, win32_type(type)) != 0;
          },
      .close = [](void* handle) { CloseHandle(handle); },
  };
}

std::shared_ptr<PowerBackend> windows_power_backend_with(WindowsPowerCalls calls) {
  return std::make_shared<WindowsPowerBackend>(std::move(calls));
}

std::shared_ptr<PowerBackend> system_power_backend() {
  return windows_power_backend_with(system_windows_power_calls());
}

}  // namespace vd::platform

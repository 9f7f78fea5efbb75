/*
 * Drives the Windows power-request backend through fake system calls that log their order, and
 * once through the real ones. The fakes share one record with the test through a shared_ptr, so
 * the log can still be read after the request has been destroyed. A request is built in three
 * steps (create, set system, set execution), and the tests pin down that a refusal undoes just the
 * steps that had succeeded, and that a granted request is undone in reverse order when it goes out
 * of scope. The last test asks the real system first and expects the backend to get the same
 * answer.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power.hpp"
#include "platform/windows_error.hpp"

namespace vd::runtime {
namespace {

using platform::WindowsPowerCalls;
using platform::WindowsPowerRequestType;

// The exact text that must reach the system; create_power_request() takes no reason, so a new
// wording in the backend has to be repeated here.
const wchar_t kReason[] = L"Installing or recovering Android on a USB-connected reMarkable tablet";

// These words form the log entries and the values of `refuse`, so the expected call lists depend
// on them.
std::string type_text(WindowsPowerRequestType type) {
  return type == WindowsPowerRequestType::SystemRequired ? "system" : "execution";
}

// Records every call in order; the call named by `refuse` fails with ERROR_ACCESS_DENIED.
struct RecordedCalls {
  // Guards the log alone; the other fields are set before the backend is called or read after it
  // has returned.
  std::mutex mutex;
  std::vector<std::string> log;
  std::string refuse;
  HANDLE refused_handle = INVALID_HANDLE_VALUE;  // what a refused creation answers
  std::optional<std::wstring> reason;
  // The version expected later is 0, so a start value of 0 would hide a creation that never
  // recorded anything.
  unsigned long version = 99, flags = 99;

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
  }
  // Hands out a copy taken under the lock, so a comparison never looks at a log that is still
  // growing.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// The fakes only compare this value, so it merely has to differ from null and
// INVALID_HANDLE_VALUE.
HANDLE const kFakeHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4242));

// Each lambda holds its own shared_ptr, which keeps the record alive for as long as the calls can
// be made.
WindowsPowerCalls recording(const std::shared_ptr<RecordedCalls>& r) {
  return WindowsPowerCalls{
      .create = [r](_REASON_CONTEXT* context) -> void* {
        // Noted before the refusal is decided, so a failed call shows up in the log too.
        r->note("create");
        r->version = context->Version;
        r->flags = context->Flags;
        // Copied during the call, because the caller's context and text need not outlive it.
        r->reason = std::wstring(context->Reason.SimpleReasonString);
        if (r->refuse == "create") {
          // Set right before the return, so nothing in between can replace the error the backend
          // is to report.
          SetLastError(ERROR_ACCESS_DENIED);
          return r->refused_handle;
        }
        return kFakeHandle;
      },
      .set =
          [r](void* handle, WindowsPowerRequestType type) {
            EXPECT_EQ(handle, kFakeHandle);
            r->note("set " + type_text(type));
            // Compares the whole log entry, so "set system" refuses that step and lets "set
            // execution" through.
            if (r->refuse == "set " + type_text(type)) {
              SetLastError(ERROR_ACCESS_DENIED);
              return false;
            }
            return true;
          },
      .clear =
          [r](void* handle, WindowsPowerRequestType type) {
            EXPECT_EQ(handle, kFakeHandle);
            r->note("clear " + type_text(type));
            return true;
          },
      .close =
          [r](void* handle) {
            EXPECT_EQ(handle, kFakeHandle);
            r->note("close");
          },
  };
}

// The backend is called on the test's own thread: under Wine a freshly started thread now and then
// stalls for seconds, which the inhibitor's setup limit would report as a time-out. The inhibitor
// above the backend is tested on Linux.
TEST(WindowsPowerRequest, RefusedStepsGiveBackWhatWasSetBeforeTheError) {
  struct Case {
    std::string refuse;
    HANDLE refused_handle;
    std::string context;
    std::vector<std::string> calls;
  };
  // Taken from the helper instead of being spelled out, since the system's text depends on its
  // language.
  const std::string denied = platform::windows_error(ERROR_ACCESS_DENIED).message();
  // The call lists show how far each failure unwinds. A refused creation gives no handle, so
  // nothing is closed. If "set execution" is refused, the system request is already in place: it
  // is cleared and the handle closed, but the execution request, never granted, is not cleared.
  const Case cases[] = {
      {"create", INVALID_HANDLE_VALUE, "PowerCreateRequest failed", {"create"}},
      {"create", nullptr, "PowerCreateRequest failed", {"create"}},
      {"set system",
       INVALID_HANDLE_VALUE,
       "system sleep request failed",
       {"create", "set system", "close"}},
      {"set execution",
       INVALID_HANDLE_VALUE,
       "execution power request failed",
       {"create", "set system", "set execution", "clear system", "close"}},
  };
  for (const Case& c : cases) {
    auto r = std::make_shared<RecordedCalls>();
    r->refuse = c.refuse;
    r->refused_handle = c.refused_handle;
    auto request = platform::windows_power_backend_with(recording(r))->create_power_request();
    ASSERT_FALSE(request.ok()) << c.refuse;
    EXPECT_EQ(request.error().chain(), (std::vector<std::string>{c.context, denied})) << c.refuse;
    EXPECT_EQ(r->calls(), c.calls) << c.refuse;
  }
}

TEST(WindowsPowerRequest, HeldRequestsAreClearedExecutionFirstThenTheHandleClosed) {
  auto r = std::make_shared<RecordedCalls>();
  auto backend = platform::windows_power_backend_with(recording(r));
  EXPECT_EQ(backend->name(), "windows_power_request");
  {
    // Lives in its own scope so that its destructor has run, and logged its calls, before the
    // second comparison.
    auto request = backend->create_power_request();
    ASSERT_TRUE(request.ok()) << request.error().joined();
    EXPECT_EQ(r->calls(), (std::vector<std::string>{"create", "set system", "set execution"}));
  }
  EXPECT_EQ(r->calls(), (std::vector<std::string>{"create", "set system", "set execution",
                                                  "clear execution", "clear system", "close"}));
  EXPECT_EQ(r->version, static_cast<unsigned long>(POWER_REQUEST_CONTEXT_VERSION));
  EXPECT_EQ(r->version, 0u);
  EXPECT_EQ(r->flags, static_cast<unsigned long>(POWER_REQUEST_CONTEXT_SIMPLE_STRING));
  ASSERT_TRUE(r->reason.has_value());
  EXPECT_EQ(*r->reason, kReason);  // read up to its NUL, so the terminator is there
}

// The system's own power requests: where the system refuses them (Wine answers every creation
// with ERROR_CALL_NOT_IMPLEMENTED), the failure path with the system's error; elsewhere the
// granted request.
TEST(WindowsPowerRequest, SystemBackendAgainstTheRealCalls) {
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  // SimpleReasonString is a pointer to non-const text, so the constant is copied into a writable
  // string that outlives the call.
  std::wstring reason = kReason;
  context.Reason.SimpleReasonString = reason.data();
  HANDLE probe = PowerCreateRequest(&context);
  // Read at once, before another call can replace it; it means something only if the creation was
  // refused.
  const DWORD probe_error = GetLastError();
  // Both values count as a refusal, as they do in the table of refused steps above.
  const bool refused = probe == nullptr || probe == INVALID_HANDLE_VALUE;
  // The probe only asks whether creation is granted; no request was set on it, so closing the
  // handle is enough.
  if (!refused) CloseHandle(probe);

  auto backend = platform::system_power_backend();
  EXPECT_EQ(backend->name(), "windows_power_request");
  auto request = backend->create_power_request();
  if (refused) {
    ASSERT_FALSE(request.ok());
    const std::string cause = platform::windows_error(probe_error).message();
    EXPECT_EQ(request.error().chain(),
              (std::vector<std::string>{"PowerCreateRequest failed", cause}));
    std::cout << "[ NOTE     ] this system refuses power requests: " << cause << "\n";
  } else {
    ASSERT_TRUE(request.ok()) << request.error().joined();
  }
}

}  // namespace
}  // namespace vd::runtime

#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_sleep.hpp"
#include "platform/power.hpp"
#include "platform/windows_error.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using platform::WindowsPowerCalls;
using platform::WindowsPowerRequestType;
using vd::testing::TempDir;

const wchar_t kReason[] = L"Installing or recovering Android on a USB-connected reMarkable tablet";

std::string type_text(WindowsPowerRequestType type) {
  return type == WindowsPowerRequestType::SystemRequired ? "system" : "execution";
}

// Records every call in order; the call named by `refuse` fails with ERROR_ACCESS_DENIED.
struct RecordedCalls {
  std::mutex mutex;
  std::vector<std::string> log;
  std::string refuse;
  HANDLE refused_handle = INVALID_HANDLE_VALUE;  // what a refused creation answers
  std::optional<std::wstring> reason;
  unsigned long version = 99, flags = 99;

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

HANDLE const kFakeHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4242));

WindowsPowerCalls recording(const std::shared_ptr<RecordedCalls>& r) {
  return WindowsPowerCalls{
      .create = [r](_REASON_CONTEXT* context) -> void* {
        r->note("create");
        r->version = context->Version;
        r->flags = context->Flags;
        r->reason = std::wstring(context->Reason.SimpleReasonString);
        if (r->refuse == "create") {
          SetLastError(ERROR_ACCESS_DENIED);
          return r->refused_handle;
        }
        return kFakeHandle;
      },
      .set =
          [r](void* handle, WindowsPowerRequestType type) {
            EXPECT_EQ(handle, kFakeHandle);
            r->note("set " + type_text(type));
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

TEST(WindowsPowerRequest, RefusedStepsGiveBackWhatWasSetBeforeTheError) {
  struct Case {
    std::string refuse;
    HANDLE refused_handle;
    std::string context;
    std::vector<std::string> calls;
  };
  const std::string denied = platform::windows_error(ERROR_ACCESS_DENIED).message();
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
    auto inhibitor = acquire_host_sleep_inhibitor(
        HostSleepScope::PlanExecution, std::nullopt,
        HostSleepSetup{platform::windows_power_backend_with(recording(r))});
    ASSERT_FALSE(inhibitor.ok()) << c.refuse;
    EXPECT_EQ(inhibitor.error().chain(),
              (std::vector<std::string>{std::string(kHostSleepFailureText), c.context, denied}))
        << c.refuse;
    EXPECT_EQ(r->calls(), c.calls) << c.refuse;
  }
}

TEST(WindowsPowerRequest, HeldRequestsAreClearedExecutionFirstThenTheHandleClosed) {
  auto r = std::make_shared<RecordedCalls>();
  {
    auto inhibitor = acquire_host_sleep_inhibitor(
        HostSleepScope::RecoveryReview, std::nullopt,
        HostSleepSetup{platform::windows_power_backend_with(recording(r))});
    ASSERT_TRUE(inhibitor.ok()) << inhibitor.error().joined();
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

std::optional<std::string> no_environment(const char*) { return std::nullopt; }

// The system's own power requests: where the system refuses them (Wine answers every creation
// with ERROR_CALL_NOT_IMPLEMENTED), the failure path with the system's error; elsewhere the
// granted request.
TEST(WindowsPowerRequest, SystemBackendAgainstTheRealCalls) {
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  std::wstring reason = kReason;
  context.Reason.SimpleReasonString = reason.data();
  HANDLE probe = PowerCreateRequest(&context);
  const DWORD probe_error = GetLastError();
  const bool refused = probe == nullptr || probe == INVALID_HANDLE_VALUE;
  if (!refused) CloseHandle(probe);

  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "verdane-installer",
                                 LogSources{no_environment, [] { return std::uint64_t{7}; }});
  ASSERT_TRUE(log.ok()) << log.error().joined();
  EXPECT_EQ(platform::system_power_backend()->name(), "windows_power_request");
  {
    auto inhibitor = acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, *log);
    if (refused) {
      ASSERT_FALSE(inhibitor.ok());
      const std::string cause = platform::windows_error(probe_error).message();
      EXPECT_EQ(inhibitor.error().chain(),
                (std::vector<std::string>{std::string(kHostSleepFailureText),
                                          "PowerCreateRequest failed", cause}));
      auto lines = vd::testing::read_lines(log->current_log_path());
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_NE(
          lines[1].find(
              R"({"event":"host_sleep_inhibitor_requested","fields":{"backend":"windows_power_request","scope":"plan_execution"})"),
          std::string::npos)
          << lines[1];
      EXPECT_NE(
          lines[2].find(
              R"({"event":"host_sleep_inhibitor_failed","fields":{"error_chain":["PowerCreateRequest failed",")"),
          std::string::npos)
          << lines[2];
      std::cout << "[ NOTE     ] this system refuses power requests: " << cause << "\n";
    } else {
      ASSERT_TRUE(inhibitor.ok()) << inhibitor.error().joined();
    }
  }
  if (!refused) {
    auto lines = vd::testing::read_lines(log->current_log_path());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find(R"("event":"host_sleep_inhibitor_released")"), std::string::npos);
  }
}

}  // namespace
}  // namespace vd::runtime

// What the program reads from Windows itself: environment values from the wide environment, and
// the system's own wording of its error codes.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "host/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/windows_error.hpp"
#include "test_support.hpp"

namespace vd::platform {
namespace {

using vd::testing::TempDir;

// Puts a variable back as it was when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const wchar_t* name) : name_(name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0 && n < 32768) value_ = std::wstring(buffer, n);
  }
  ~SavedVariable() { SetEnvironmentVariableW(name_, value_ ? value_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> value_;
};

std::string utf8_of(const std::wstring& wide) {
  std::u8string text = std::filesystem::path(wide).u8string();
  return std::string(text.begin(), text.end());
}

TEST(WindowsEnvironment, ValuesComeFromTheWideEnvironmentAsUtf8) {
  SavedVariable saved(L"VD_TEST_WIDE_VALUE");
  // Letters no single code page holds together.
  const std::wstring value = L"C:\\Users\\J\u00fcrgen \u738b \u0416";
  ASSERT_TRUE(SetEnvironmentVariableW(L"VD_TEST_WIDE_VALUE", value.c_str()));
  EXPECT_EQ(environment_variable("VD_TEST_WIDE_VALUE"),
            "C:\\Users\\J\xc3\xbcrgen \xe7\x8e\x8b \xd0\x96");
  // Longer than a first guess at the size.
  const std::wstring long_value(5000, L'\u00e9');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VD_TEST_WIDE_VALUE", long_value.c_str()));
  EXPECT_EQ(environment_variable("VD_TEST_WIDE_VALUE"), utf8_of(long_value));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VD_TEST_WIDE_VALUE", L""));
  EXPECT_EQ(environment_variable("VD_TEST_WIDE_VALUE"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VD_TEST_WIDE_VALUE", nullptr));
  EXPECT_EQ(environment_variable("VD_TEST_WIDE_VALUE"), std::nullopt);
}

TEST(WindowsEnvironment, AUserFolderOutsideTheCodePageIsRedactedFromTheLog) {
  SavedVariable saved(L"USERPROFILE");
  const std::wstring home = L"C:\\Users\\J\u00fcrgen \u738b";
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", home.c_str()));
  TempDir dir;
  auto logger = runtime::open_diagnostic_log(dir.path(), "windows-env");
  ASSERT_TRUE(logger.ok()) << logger.error().joined();
  logger->log_event("probe", runtime::Fields{{"path", utf8_of(home) + "\\Downloads\\x.img"}});
  const std::string log = vd::testing::read_file(logger->current_log_path());
  EXPECT_EQ(log.find("J\xc3\xbcrgen"), std::string::npos) << log;
  EXPECT_NE(log.find("<user-home>"), std::string::npos) << log;
}

TEST(WindowsErrors, SystemCodesAreWordedByTheSystem) {
  for (DWORD code :
       {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_DISK_FULL}}) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    ASSERT_GT(length, 0u) << code;
    std::wstring system_text(buffer, length);
    LocalFree(buffer);
    while (!system_text.empty() && (system_text.back() == L'\n' || system_text.back() == L'\r' ||
                                    system_text.back() == L' ' || system_text.back() == L'.')) {
      system_text.pop_back();
    }
    Error error = error_from_code(std::error_code(static_cast<int>(code), std::system_category()));
    // The wide text in UTF-8: the narrow one is in the user's code page.
    EXPECT_EQ(error.message(), utf8_of(system_text) + " (os error " + std::to_string(code) + ")");
    EXPECT_EQ(error.os_error(), static_cast<int>(code));
    EXPECT_EQ(error.message(), windows_error(code).message()) << code;
  }
  // A code of the C library keeps the C library's text.
  Error generic = error_from_code(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(generic.message(), std::generic_category().message(ENOENT) + " (os error 2)");
}

}  // namespace
}  // namespace vd::platform

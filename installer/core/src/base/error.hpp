#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vd {

// A failure as a chain of texts: outermost context first, root cause last.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The root cause from a system call; keeps the error number so callers can branch on its kind.
  static Error from_errno(int error_number);
  // A root cause from the operating system with its own text and code (Win32 error codes on Windows).
  static Error from_os(int code, std::string text) {
    Error error(std::move(text) + " (os error " + std::to_string(code) + ")");
    error.os_error_ = code;
    return error;
  }

  // Wraps this error in an outer context line.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined with ": ", the form of an `error` field.
  std::string joined(std::string_view separator = ": ") const;
  // The system error number of the root cause, when it came from one.
  std::optional<int> os_error() const { return os_error_; }

  // A failure class that the component raising the root cause gives it, kept through added
  // contexts so that callers branch on it rather than on texts. Codes are the component's own.
  // HostStorage: this computer's own storage failed the installer (the program's code 0).
  enum class Source : unsigned char { HttpClient, HostStorage };
  struct Class {
    Source source;
    int code;
    bool operator==(const Class&) const = default;
  };
  [[nodiscard]] Error classified(Source source, int code) && {
    class_ = Class{source, code};
    return std::move(*this);
  }
  std::optional<Class> classification() const { return class_; }

 private:
  std::vector<std::string> chain_;
  std::optional<int> os_error_;
  std::optional<Class> class_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  // Adds a context line when this holds an error.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }
  void value() const {}

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vd

// Evaluates a Result expression; on error returns it from the enclosing function, else binds the value.
#define VD_CONCAT_INNER(a, b) a##b
#define VD_CONCAT(a, b) VD_CONCAT_INNER(a, b)
#define VD_TRY_IMPL(tmp, decl, expr)               \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()
#define VD_TRY(decl, expr) VD_TRY_IMPL(VD_CONCAT(vd_try_, __LINE__), decl, expr)
#define VD_CHECK(expr)                                           \
  do {                                                           \
    auto vd_check_result = (expr);                               \
    if (!vd_check_result.ok()) return std::move(vd_check_result).error(); \
  } while (0)

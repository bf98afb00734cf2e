// Failures are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace aq {

// A fixed error has one identity object for the whole program; callers compare
// identities, never message text.
struct ErrorIdentity {
  const char* text;
};

class Error {
 public:
  enum class Kind {
    Plain,     // a message of its own (possibly wrapping a cause)
    Fixed,     // one of the program's fixed error values (identity set)
    System,    // an operating-system error; sysErrno holds errno (GetLastError's code on Windows)
    Api,       // a failed service answer: status and code
    Coded,     // carries a health code; its text is the cause's text
  };

  Error() = default;

  static Error plain(std::string message);
  // "prefix: cause text", keeping the cause for identity tests.
  static Error wrap(std::string prefix, const Error& cause);
  static Error fixed(const ErrorIdentity& identity);
  // A fixed error that stands for a failure of its own kind around a cause:
  // its text is the identity's alone, while identity and kind tests still see
  // through to the cause.
  static Error fixed(const ErrorIdentity& identity, const Error& cause);
  static Error system(int err, std::string context = {});
  static Error api(int status, std::string code);
  // Carries a failure code (client/base/failure_codes.h) around the cause.
  static Error coded(std::string_view healthCode, const Error& cause);

  Kind kind() const { return kind_; }
  // The text shown to users.
  std::string message() const;

  // True when this error or any error it wraps is the given fixed identity.
  bool is(const ErrorIdentity& identity) const;
  // The first wrapped (or this) error of the given kind, if any.
  const Error* find(Kind kind) const;

  const ErrorIdentity* identity() const { return identity_; }
  int sysErrno() const { return errno_; }
  int apiStatus() const { return status_; }
  const std::string& apiCode() const { return code_; }
  const std::string& healthCode() const { return healthCode_; }
  const Error* cause() const { return cause_.get(); }

 private:
  Kind kind_ = Kind::Plain;
  std::string message_;
  const ErrorIdentity* identity_ = nullptr;
  int errno_ = 0;
  int status_ = 0;
  std::string code_;
  std::string healthCode_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error takeError() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error takeError() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

}  // namespace aq

// Early return of a failed Status/Result from a function returning Status or Result<U>.
#define AQ_TRY(expr)                                  \
  do {                                                \
    auto aq_try_r_ = (expr);                          \
    if (!aq_try_r_.ok()) return aq_try_r_.error();    \
  } while (0)

#define AQ_CONCAT_INNER(a, b) a##b
#define AQ_CONCAT(a, b) AQ_CONCAT_INNER(a, b)
// AQ_ASSIGN(auto x, expr): declares x from a successful Result or returns its error.
#define AQ_ASSIGN(decl, expr) AQ_ASSIGN_IMPL(AQ_CONCAT(aq_assign_r_, __LINE__), decl, expr)
#define AQ_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  decl = std::move(tmp).value()

// Errors as values. An Error carries the Russian message that travels unchanged to the
// client, an optional kind, and the error it was made from (the cause), so callers can look
// through the chain for a kind such as ErrorKind::DeviceState.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelorix::core {

enum class ErrorKind : int {
  Generic,
  DeviceState,       // the device answered but its state forbids the scan: no protocol fallback
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
  NotFound,
  Invalid,  // the input is malformed or incomplete (a body that does not decode, a missing field)
  Storage,  // a change could not be written to disk; memory kept what it had
  Gone,     // what the operation named was removed while it was under way
  FieldRule,  // the Russian rule a decoded value broke ("поле dpi должно быть целым числом")
  // A layer above names kinds of its own from here on (the server's refusals of a request), so
  // this one knows nothing of how they are answered.
  FirstOfLayerAbove = 0x100,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : msg_(std::move(message)), kind_(kind) {}

  // An error whose message was built from another one ("%w"): the cause stays reachable.
  static Error Wrap(std::string message, const Error& cause, ErrorKind kind = ErrorKind::Generic) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Message() const { return msg_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind k) const { return Find(k) != nullptr; }
  const Error* Find(ErrorKind k) const {
    for (const Error* e = this; e; e = e->Cause())
      if (e->kind_ == k) return e;
    return nullptr;
  }

 private:
  std::string msg_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Printf-like constructors on fmt syntax ("{}" where the design writes %s, %d, %v).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "WSD: {}", cause): the message is formatted as given (normally it shows the
// cause's message, like "%w") and the cause is kept for Is()/Find().
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline Error DeviceStateError(std::string msg) { return Error(std::move(msg), ErrorKind::DeviceState); }

// The same message with another kind, the original kept as its cause: how a caller says what a
// refusal from below means at its own level (an unknown scanner is a bad enqueue request).
inline Error WithKind(const Error& cause, ErrorKind kind) { return Error::Wrap(cause.Message(), cause, kind); }

// Result<T>: a value or an Error. Result<void> (alias Status) is "no error" or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The error as an optional, for "%v" of an absent error ("<nil>").
  std::optional<Error> err() const { return ok() ? std::nullopt : std::optional<Error>(error()); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : e_(std::move(err)) {}  // NOLINT
  Result(std::optional<Error> err) : e_(std::move(err)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  const std::optional<Error>& err() const { return e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status OK() { return {}; }

}  // namespace pelorix::core

// "{}" of an Error prints its message; of an absent error (optional / Status) "<nil>", as "%v".
template <>
struct fmt::formatter<pelorix::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelorix::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
template <>
struct fmt::formatter<std::optional<pelorix::core::Error>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const std::optional<pelorix::core::Error>& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e->Message()) : "<nil>", ctx);
  }
};
template <>
struct fmt::formatter<pelorix::core::Status> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelorix::core::Status& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.ok() ? std::string_view("<nil>") : std::string_view(s.error().Message()), ctx);
  }
};

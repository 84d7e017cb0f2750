#pragma once
// Errors are values. A service reports a failure as an Error (domain, code and a
// sentence for people) in its completion or result; nothing throws across a service
// boundary.
//
// A returned error cannot be dropped silently: `Expected` and `OptionalError` are
// [[nodiscard]], and the build makes a dropped one an error. Where a caller ignores one
// on purpose it says so: `(void)call();  // why`.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;

  Error() = default;
  Error(std::string d, int64_t c, std::string description)
      : domain(std::move(d)), code(c), localizedDescription(std::move(description)) {}

  bool operator==(const Error&) const = default;
};

// An optional error, as completions carry it and operations return it: none means
// success. Everything of std::optional<Error>; only a returned one must be used.
class [[nodiscard]] OptionalError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  OptionalError() = default;
  OptionalError(std::optional<Error> error) : std::optional<Error>(std::move(error)) {}  // NOLINT
};

namespace internal {

// A broken contract of Expected: stops the process with what was asked and why.
[[noreturn]] inline void expectedMisused(const char* what, const Error* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "%s on an error (%s %lld: %s)\n", what, error->domain.c_str(),
                 static_cast<long long>(error->code), error->localizedDescription.c_str());
  } else {
    std::fprintf(stderr, "%s on a value\n", what);
  }
  std::abort();
}

}  // namespace internal

// A value or the error that stands in its place. Asking an error for its value, or a
// value for its error, is a bug that stops the process with a message.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Expected(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *valuePointer(); }
  const T& value() const& { return *valuePointer(); }
  T&& value() && { return std::move(*valuePointer()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return valuePointer(); }
  const T* operator->() const { return valuePointer(); }

  const Error& error() const {
    if (ok()) internal::expectedMisused("Expected::error()", nullptr);
    return *std::get_if<1>(&v_);
  }

 private:
  T* valuePointer() {
    if (!ok()) internal::expectedMisused("Expected::value()", std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }
  const T* valuePointer() const {
    if (!ok()) internal::expectedMisused("Expected::value()", std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }

  std::variant<T, Error> v_;
};

}  // namespace platform

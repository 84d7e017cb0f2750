#pragma once
// Errors are values. A service reports a failure as an Error (domain, code and a
// sentence for people) in its completion or result; nothing throws across a service
// boundary.

#include <cstdint>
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

// An optional error, as completions carry it: none means success.
using OptionalError = std::optional<Error>;

// A value or the error that stands in its place.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Expected(Error error) : v_(std::move(error)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform

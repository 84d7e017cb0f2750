#pragma once
// An optional value kept out of line: one pointer in its owner, the value on the heap
// while there is one. For the fields of objects that are made by the thousand and seldom
// hold a value (a search makes thousands of sidebar rows; few carry icons, cached looks
// or sub-labels). Reads and writes as the std::optional it stands for; copies copy the
// value.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mendrel {

namespace internal {
template <class U>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
}  // namespace internal

template <class T>
class OutOfLine {
  template <class U>
  static constexpr bool kIsValue = !std::is_same_v<std::remove_cvref_t<U>, OutOfLine> &&
                                   !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                                   !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>;

 public:
  OutOfLine() = default;
  OutOfLine(std::nullopt_t) {}
  OutOfLine(const std::optional<T>& value) { *this = value; }
  OutOfLine(std::optional<T>&& value) { *this = std::move(value); }
  OutOfLine(const OutOfLine& other) { *this = other; }
  OutOfLine(OutOfLine&&) noexcept = default;

  OutOfLine& operator=(const OutOfLine& other) {
    if (this != &other) {
      if (other) emplace(*other);
      else reset();
    }
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  OutOfLine& operator=(const std::optional<T>& value) {
    if (value) emplace(*value);
    else reset();
    return *this;
  }
  OutOfLine& operator=(std::optional<T>&& value) {
    if (value) emplace(std::move(*value));
    else reset();
    return *this;
  }
  template <class U>
    requires(kIsValue<U> && std::is_constructible_v<T, U &&>)
  OutOfLine& operator=(U&& value) {
    emplace(std::forward<U>(value));
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    if (value_) *value_ = T(std::forward<Args>(args)...);
    else value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() { value_.reset(); }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  template <class U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : T(std::forward<U>(fallback));
  }

  operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  friend bool operator==(const OutOfLine& a, std::nullopt_t) { return !a; }
  friend bool operator==(const OutOfLine& a, const OutOfLine& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  template <class U>
  friend bool operator==(const OutOfLine& a, const std::optional<U>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  template <class U>
    requires(kIsValue<U> && !internal::IsOptional<std::remove_cvref_t<U>>::value)
  friend bool operator==(const OutOfLine& a, const U& b) {
    return a && *a == b;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace mendrel

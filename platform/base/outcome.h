#pragma once
// A value or an English error text: the answer form of the backend's operations (and of the
// shell's, whose operations answer no value: Outcome<void>).

#include <optional>
#include <string>
#include <utility>

namespace korvane {

template <class T>
class Outcome {
 public:
  static Outcome success(T value) {
    Outcome o;
    o.value_ = std::move(value);
    return o;
  }
  static Outcome failure(std::string error) {
    Outcome o;
    o.error_ = std::move(error);
    return o;
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome() = default;
  std::optional<T> value_;
  std::string error_;
};

// An operation that answers no value: done, or an English error text.
template <>
class Outcome<void> {
 public:
  static Outcome success() { return Outcome(); }
  static Outcome failure(std::string error) {
    Outcome o;
    o.failed_ = true;
    o.error_ = std::move(error);
    return o;
  }
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  Outcome() = default;
  bool failed_ = false;
  std::string error_;
};

}  // namespace korvane

// The error value every module passes around: a nullable, shared, immutable value.
// `nullptr` means "no error". An error has a text and may hold a cause, reachable
// through Unwrap, so Is/As can walk the chain. Structured errors (errors::Error)
// derive from ErrorValue. Thread-safe: values are never changed after creation.
#pragma once

#include <memory>
#include <string>

namespace quorvex {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The text form of the error.
  virtual std::string String() const = 0;
  // The next error in the chain, or nullptr.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
};

using error = std::shared_ptr<const ErrorValue>;

// A plain error with the given text.
[[nodiscard]] error NewError(std::string text);
// A plain error with the given text whose cause stays reachable (the "%w" form:
// the text usually already contains the cause's text).
[[nodiscard]] error WrapError(std::string text, error cause);

// True when `target` is `err` or any error along err's Unwrap chain (identity).
bool Is(const error& err, const error& target);

// The first error along the chain that is a T, or nullptr.
template <class T>
std::shared_ptr<const T> As(const error& err) {
  for (error e = err; e; e = e->Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<const T>(e)) return t;
  }
  return nullptr;
}

// The text of err, or empty text when there is no error.
inline std::string ErrorText(const error& err) { return err ? err->String() : std::string(); }

}  // namespace quorvex

/*
 * Builds immutable text errors linked by shared pointers to their causes, and searches such chains
 * by pointer identity.
 */
#include "platform/error.h"

namespace quorvex {
namespace {

class PlainError final : public ErrorValue {
 public:
  PlainError(std::string text, error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string String() const override { return text_; }
  [[nodiscard]] error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  error cause_;
};

}  // namespace

error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text), nullptr); }

error WrapError(std::string text, error cause) {
  return std::make_shared<PlainError>(std::move(text), std::move(cause));
}

bool Is(const error& err, const error& target) {
  // The loop never visits null, so a null target is settled here and matches only a null err.
  if (!target) return !err;
  for (error e = err; e; e = e->Unwrap()) {
    // Compares pointers: two errors made from the same text do not match.
    if (e == target) return true;
  }
  return false;
}

}  // namespace quorvex

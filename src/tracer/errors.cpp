/*
 * Backs ErrUnsupportedFormat with a category in which code 1 is the one value that has its own
 * message.
 */
#include "tracer/errors.h"

#include <string>

namespace quorvex::tracer {
namespace {

class tracerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvex.tracer"; }
  std::string message(int code) const override {
    if (code == 1) return "opentracing: Unknown or unsupported Inject/Extract format";
    return "quorvex.tracer: unknown error";
  }
};

}  // namespace

const std::error_category& TracerErrorCategory() {
  // Error codes compare categories by address, so there must be one instance.
  static const tracerCategory category;
  return category;
}

}  // namespace quorvex::tracer

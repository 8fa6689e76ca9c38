// RuvoPublisher: the one operation through which the logger, the telemetry and
// the span recorder publish to the broker, so none of them depends on the broker
// client. Implementations must be thread-safe and should not wait.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::publisher {

class RuvoPublisher {
 public:
  virtual ~RuvoPublisher() = default;
  [[nodiscard]] virtual error Pub(const platform::Ctx& ctx, std::string_view exchange, std::string_view route,
                    std::string_view payload) = 0;
};

}  // namespace quorvex::publisher

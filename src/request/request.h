// Values that travel with a request or a message in its Context: the service
// name, the request body, the trace ID and the remote address, each a text
// under its ContextKey.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "errors/errors.h"
#include "platform/context.h"

namespace quorvex::request {

enum class ContextKey : std::int64_t {
  Service = 1,
  RequestBody = 16,
  TraceID = 32,
  Remote = 128,
};

using Result = std::expected<std::string, errors::ErrorPtr>;

// A context derived from ctx that holds value under key.
platform::Ctx WithValue(const platform::Ctx& ctx, ContextKey key, std::string value);

// Each returns the stored text, or an ErrContext error naming what is missing.
[[nodiscard]] Result ContextService(const platform::Ctx& ctx);
[[nodiscard]] Result ContextRemote(const platform::Ctx& ctx);
[[nodiscard]] Result ContextTraceID(const platform::Ctx& ctx);
[[nodiscard]] Result ContextRequestBody(const platform::Ctx& ctx);

}  // namespace quorvex::request

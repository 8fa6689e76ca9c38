/*
 * Stores texts in a context and reads them back, casting the key to the same 64-bit integer on
 * both sides so that writer and reader agree. The accessors share one lookup and differ only in
 * their key and error text.
 */
#include "request/request.h"

namespace quorvex::request {
namespace {

// Only a null pointer counts as missing: an empty stored text is returned as a value.
[[nodiscard]] Result lookup(const platform::Ctx& ctx, ContextKey key, const char* missing) {
  if (const auto* v = platform::ValueAs<std::string>(ctx, static_cast<std::int64_t>(key))) return *v;
  return std::unexpected(errors::New(errors::ErrContext, missing));
}

}  // namespace

platform::Ctx WithValue(const platform::Ctx& ctx, ContextKey key, std::string value) {
  return platform::WithValue(ctx, static_cast<std::int64_t>(key), std::move(value));
}

Result ContextService(const platform::Ctx& ctx) {
  return lookup(ctx, ContextKey::Service, "unable to extract service name from context");
}
Result ContextRemote(const platform::Ctx& ctx) {
  return lookup(ctx, ContextKey::Remote, "unable to extract remote address from context");
}
Result ContextTraceID(const platform::Ctx& ctx) {
  return lookup(ctx, ContextKey::TraceID, "unable to extract trace ID from context");
}
Result ContextRequestBody(const platform::Ctx& ctx) {
  return lookup(ctx, ContextKey::RequestBody, "unable to retrieve request body from context");
}

}  // namespace quorvex::request

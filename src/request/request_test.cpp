/*
 * Checks both outcomes of the context accessors: a stored text comes back unchanged, and an absent
 * one gives an error with its own message.
 */
#include "request/request.h"

#include <gtest/gtest.h>

namespace quorvex::request {
namespace {

TEST(Request, AccessorsFindValuesOrNameWhatIsMissing) {
  auto ctx = WithValue(platform::Background(), ContextKey::Service, "quorvex");
  // Derived from the first context, so the service name must stay visible through it.
  ctx = WithValue(ctx, ContextKey::TraceID, "abc");
  EXPECT_EQ(ContextService(ctx).value(), "quorvex");
  EXPECT_EQ(ContextTraceID(ctx).value(), "abc");
  struct Case {
    Result (*fn)(const platform::Ctx&);
    const char* msg;
  } cases[] = {
      {ContextRemote, "unable to extract remote address from context"},
      {ContextRequestBody, "unable to retrieve request body from context"},
  };
  // The context holds other keys here, so a lookup must not settle for a neighbour's value.
  for (const auto& c : cases) {
    auto r = c.fn(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->CodeName, "Context");
    EXPECT_EQ(r.error()->Msg, c.msg);
  }
  EXPECT_EQ(ContextService(platform::Background()).error()->Msg, "unable to extract service name from context");
  EXPECT_EQ(ContextTraceID(platform::Background()).error()->Msg, "unable to extract trace ID from context");
}

}  // namespace
}  // namespace quorvex::request

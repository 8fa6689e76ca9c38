/*
 * Checks the error values through their public functions: what the JSON holds, which fields
 * survive a wrap, how contexts map to codes, and how function names are formed. Some expected
 * procedure names contain the test classes that the TEST macro generates, so renaming such a test
 * means changing the string it expects.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system.h"

namespace quorvex::errors {
namespace {

using nlohmann::json;

TEST(Errors, NewEncodesEveryMemberInOrder) {
  auto e = New(ErrNotFound, "resource not found on server");
  json j = json::parse(e->String());
  EXPECT_EQ(j["code"], "NotFound");
  EXPECT_EQ(j["status"], 404);
  EXPECT_EQ(j["message"], "resource not found on server");
  EXPECT_EQ(j["procedure"], "errors.Errors_NewEncodesEveryMemberInOrder_Test.TestBody");
  EXPECT_EQ(j["server"], platform::HostName());
  EXPECT_GT(j["time"].get<std::int64_t>(), 1700000000);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("errors"));
  // Parsing loses the member order, since nlohmann::json keeps its keys sorted, so the order is
  // checked on the raw text.
  EXPECT_EQ(e->String().rfind(R"({"code":"NotFound","status":404,"message":)", 0), 0u);
}

TEST(Errors, StatusIsClamped) {
  EXPECT_EQ(New(Code{"X", 600}, "m")->Status, 500);
  EXPECT_EQ(New(Code{"X", 199}, "m")->Status, 500);
  EXPECT_EQ(New(Code{"X", 511}, "m")->Status, 511);
  EXPECT_EQ(New(Code{"X", 200}, "m")->Status, 200);
}

TEST(Errors, WrapOfErrorKeepsCodeStatusAndTime) {
  auto inner = New(ErrInvalidValue, "bad");
  // Allowed because make creates the object as a non-const Error; the old time shows that Wrap
  // copies it rather than reading the clock.
  auto old = std::const_pointer_cast<Error>(inner);
  old->Time = 1234;  // made long ago
  auto outer = Wrap(inner, ErrServer, "server error");
  EXPECT_EQ(outer->CodeName, "InvalidValue");
  EXPECT_EQ(outer->Status, 400);
  EXPECT_EQ(outer->Time, 1234);
  EXPECT_EQ(outer->Msg, "server error");
  EXPECT_EQ(outer->Err, inner);
  EXPECT_EQ(outer->Unwrap(), inner);
}

TEST(Errors, WrapOfPlainErrorNestsOnlyItsMessage) {
  auto plain = NewError("dial tcp: connection refused <x>");
  auto e = Wrap(plain, ErrServer, "server error");
  json j = json::parse(e->String());
  EXPECT_EQ(j["code"], "Server");
  // Compares the whole object, so an extra member in the nested error, such as a zero status,
  // would fail here.
  EXPECT_EQ(j["error"], json({{"message", "dial tcp: connection refused <x>"}}));
  EXPECT_NE(e->String().find("\\u003cx\\u003e"), std::string::npos);
  EXPECT_TRUE(ErrorHas(e, "connection refused"));
  EXPECT_FALSE(ErrorHas(nullptr, ""));
  EXPECT_TRUE(Is(e, plain));
  EXPECT_EQ(As<Error>(plain), nullptr);
}

TEST(Errors, WrapOfNothing) {
  auto e = Wrap(nullptr, ErrServer, "m");
  EXPECT_EQ(e->Err, nullptr);
  EXPECT_EQ(json::parse(e->String()).count("error"), 0u);
}

TEST(Errors, ContextErrors) {
  EXPECT_EQ(Context(platform::Background()), nullptr);
  auto [c1, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto e1 = Context(c1);
  EXPECT_EQ(e1->CodeName, "ContextCanceled");
  EXPECT_EQ(e1->Status, 499);
  EXPECT_EQ(e1->Msg, "context canceled");
  auto [c2, cancel2] = platform::WithTimeout(platform::Background(), std::chrono::nanoseconds(1));
  // Context returns nullptr while the context is live, so the one-nanosecond deadline must have
  // passed before e2 is read.
  c2->WaitFor(std::chrono::seconds(1));
  auto e2 = Context(c2);
  EXPECT_EQ(e2->CodeName, "ContextTimeout");
  EXPECT_EQ(e2->Status, 500);
  EXPECT_EQ(e2->Msg, "context timeout exceeded");
  EXPECT_TRUE(Is(e2, platform::DeadlineExceeded()));
  cancel2();
}

TEST(Errors, CopyAndEqual) {
  auto inner = New(ErrParser, "inner");
  auto e = Wrap(NewError("cause"), ErrServer, "outer");
  auto c = e->Copy();
  EXPECT_TRUE(e->Equal(c));
  EXPECT_EQ(c->Err, e->Err);
  // Copy returns a separate non-const object, so this leaves e unchanged.
  c->Msg = "other";
  EXPECT_FALSE(e->Equal(c));
  EXPECT_FALSE(e->Equal(nullptr));
  auto d = e->Copy();
  // The list in e is empty, so the differing sizes alone make them unequal.
  d->Errors.push_back(inner);
  EXPECT_FALSE(e->Equal(d));
  auto f = e->Copy();
  f->Err = nullptr;
  EXPECT_FALSE(e->Equal(f));
}

TEST(Errors, MemberWrapUsesOwnCodeAndMessage) {
  auto tmpl = New(ErrRuvo, "broker error");
  auto e = tmpl->Wrap(NewError("eof"));
  EXPECT_EQ(e->CodeName, "Ruvo");
  EXPECT_EQ(e->Msg, "broker error");
  EXPECT_EQ(e->Err->Msg, "eof");
}

struct Widget {
  [[nodiscard]] static ErrorPtr Make() { return New(ErrServer, "x"); }
};

TEST(Errors, ProcNamesInnermostNamespace) {
  EXPECT_EQ(Widget::Make()->Proc, "errors.Widget.Make");
  // The name of a lambda comes after the enclosing function's parameter list, where ProcName cuts,
  // so the error is attributed to TestBody.
  auto lambda = [] { return New(ErrServer, "x"); };
  EXPECT_EQ(lambda()->Proc, "errors.Errors_ProcNamesInnermostNamespace_Test.TestBody");
}

}  // namespace
}  // namespace quorvex::errors

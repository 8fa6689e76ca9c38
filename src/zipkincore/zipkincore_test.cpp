/*
 * Pins the encoding in three ways: against literal bytes, by decoding with the Apache Thrift
 * library, and by making chosen writer calls fail to check the error text. encode supplies the
 * bytes for the first two, and failingWriter drives the third.
 */
#include "zipkincore/zipkincore.h"

#include <gtest/gtest.h>

#include "zipkincore/thrift_reader_testing.h"

// Records are spelled with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvex::zipkincore {
namespace {

// Takes ints because values above 0x7F would be a narrowing error in a braced list of signed
// chars.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

template <class R>
std::string encode(const R& rec) {
  BinaryProtocol p;
  // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(rec.Write(p), nullptr);
  return p.Take();
}

Endpoint quorvexAt10001() { return Endpoint{.Ipv4 = 0x0A000001, .Port = 0, .ServiceName = "quorvex"}; }

// The total is 7 bytes for ipv4 (type, two id bytes, four value bytes), 5 for port, 14 for the
// name (3 header, 4 length, 7 text) and 1 stop marker.
TEST(ZipkinEncoding, EndpointIsTwentySevenBytes) {
  EXPECT_EQ(encode(quorvexAt10001()), bytes({0x08, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x01,       //
                                            0x06, 0x00, 0x02, 0x00, 0x00,                   //
                                            0x0B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07,       //
                                            'q', 'u', 'o', 'r', 'v', 'e', 'x', 0x00}));
}

TEST(ZipkinEncoding, EndpointOptionalAndSignedFields) {
  // Port 0 and an empty name are still written; a high address is the same four bytes.
  EXPECT_EQ(encode(Endpoint{.Ipv4 = static_cast<std::int32_t>(0x80000001u)}),
            bytes({0x08, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01, 0x06, 0x00, 0x02, 0x00, 0x00,  //
                   0x0B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  Endpoint v6{.Port = -2, .Ipv6 = std::string(16, '\x01')};
  std::string b = encode(v6);
  // Offset 10 skips the 7 bytes of ipv4 and the 3-byte port header, leaving the two value bytes of
  // -2.
  EXPECT_EQ(b.substr(10, 2), bytes({0xFF, 0xFE}));
  // The ipv6 field starts at 19: 7 bytes of ipv4, 5 of port and 7 for the empty name. Its length
  // reads 0x10, that is 16 bytes.
  EXPECT_EQ(b.substr(19, 7), bytes({0x0B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10}));
  EXPECT_EQ(b.size(), 19u + 7 + 16 + 1);
}

// With no optional fields set, the three scalars, two empty lists and the stop marker remain. The
// 0x0C in each list header declares struct elements although the count is zero.
TEST(ZipkinEncoding, SmallestSpan) {
  Span s{.TraceID = 1, .Name = "", .ID = 2};
  EXPECT_EQ(encode(s), bytes({0x0A, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1,  //
                              0x0B, 0x00, 0x03, 0, 0, 0, 0,              //
                              0x0A, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 2,  //
                              0x0F, 0x00, 0x06, 0x0C, 0, 0, 0, 0,        //
                              0x0F, 0x00, 0x08, 0x0C, 0, 0, 0, 0,        //
                              0x00}));
}

// Sets each optional field to a different small number so that a swapped pair would show up in the
// bytes.
TEST(ZipkinEncoding, OptionalSpanFieldsInIdentifierOrder) {
  Span s{.TraceID = -1, .Name = "n", .ID = 2, .ParentID = 3, .Debug = true, .Timestamp = 4, .Duration = 5,
         .TraceIDHigh = 6};
  std::string b = encode(s);
  const std::string tail = bytes({0x0F, 0x00, 0x08, 0x0C, 0, 0, 0, 0,           //
                                  0x02, 0x00, 0x09, 0x01,                       //
                                  0x0A, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 4,     //
                                  0x0A, 0x00, 0x0B, 0, 0, 0, 0, 0, 0, 0, 5,     //
                                  0x0A, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 6, 0x00});
  ASSERT_GE(b.size(), tail.size());
  // Comparing the end of the output fixes the order of fields 8 to 12 and shows that nothing
  // follows the stop marker.
  EXPECT_EQ(b.substr(b.size() - tail.size()), tail);
  EXPECT_EQ(b.substr(0, 11), bytes({0x0A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The pattern runs on into the header of field 6, so it also proves that parent_id comes
  // directly before the annotations.
  EXPECT_NE(b.find(bytes({0x0A, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 3, 0x0F, 0x00, 0x06})), std::string::npos);

  // The same span without the flag must not contain the debug header at all, rather than carry a
  // false value.
  s.Debug = false;
  EXPECT_EQ(encode(s).find(bytes({0x02, 0x00, 0x09})), std::string::npos);
}

// Gathers the awkward values: the largest trace id, a negative parent, an annotation with no host
// and an empty value, raw bytes with an embedded zero, and an unnamed annotation type. The raw
// value is built with an explicit length because a C string would end at its first byte.
TEST(ZipkinEncoding, ThriftReadsBackAFullSpan) {
  Span s{.TraceID = 0x7FFFFFFFFFFFFFFF,
         .Name = "quorvex",
         .ID = 42,
         .ParentID = -7,
         .Annotations = {{.Timestamp = 1700000000000001, .Value = "sr", .Host = quorvexAt10001()},
                         {.Timestamp = 2, .Value = ""}},
         .BinaryAnnotations = {{.Key = "lc", .Value = "quorvex", .AnnotationType = AnnotationType::STRING,
                                .Host = quorvexAt10001()},
                               {.Key = "error", .Value = std::string(1, '\x01'), .AnnotationType = AnnotationType::BOOL},
                               {.Key = "raw", .Value = std::string("\0\xff", 2), .AnnotationType = AnnotationType(99)}},
         .Debug = true,
         .Timestamp = 1700000000000000,
         .Duration = 0};
  // Equality covers whether optionals are set, so the zero duration must come back present and the
  // unset TraceIDHigh absent.
  EXPECT_EQ(testing::DecodeSpan(encode(s)), s);
}

TEST(ZipkinEncoding, AnnotationTypeNames) {
  // 7 and -1 lie just outside the named range on either side.
  const std::pair<int, std::string_view> cases[] = {{0, "BOOL"}, {1, "BYTES"}, {2, "I16"},   {3, "I32"},
                                                    {4, "I64"},  {5, "DOUBLE"}, {6, "STRING"}, {7, "<UNSET>"},
                                                    {-1, "<UNSET>"}};
  for (auto [n, name] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(AnnotationTypeString(AnnotationType(n)), name);
    // Only real names are converted back; <UNSET> is among the rejected texts below.
    if (name != "<UNSET>") {
      EXPECT_EQ(AnnotationTypeFromString(name), AnnotationType(n));
    }
  }
  for (std::string_view bad : {"<UNSET>", "string", ""}) {
    auto r = AnnotationTypeFromString(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->String(), "not a valid AnnotationType string");
  }
}

// Fails the nth call of any kind and passes every other one through.
class failingWriter final : public ProtocolWriter {
 public:
  // n counts from 1, so failingWriter(1) fails the very first call.
  explicit failingWriter(int n) : left_(n) {}
  // Public so that a test can check that the returned error still leads to this very object.
  error cause = NewError("disk on fire");
  [[nodiscard]] error WriteFieldBegin(TType t, std::int16_t id) override {
    return step([&] { return p_.WriteFieldBegin(t, id); });
  }
  [[nodiscard]] error WriteFieldEnd() override { return step([&] { return p_.WriteFieldEnd(); }); }
  [[nodiscard]] error WriteFieldStop() override { return step([&] { return p_.WriteFieldStop(); }); }
  [[nodiscard]] error WriteListBegin(TType t, std::size_t n) override {
    return step([&] { return p_.WriteListBegin(t, n); });
  }
  [[nodiscard]] error WriteListEnd() override { return step([&] { return p_.WriteListEnd(); }); }
  [[nodiscard]] error WriteBool(bool v) override { return step([&] { return p_.WriteBool(v); }); }
  [[nodiscard]] error WriteI16(std::int16_t v) override { return step([&] { return p_.WriteI16(v); }); }
  [[nodiscard]] error WriteI32(std::int32_t v) override { return step([&] { return p_.WriteI32(v); }); }
  [[nodiscard]] error WriteI64(std::int64_t v) override { return step([&] { return p_.WriteI64(v); }); }
  [[nodiscard]] error WriteString(std::string_view s) override { return step([&] { return p_.WriteString(s); }); }

 private:
  // Counts the call and, on the chosen one, returns cause without running f, so that call writes
  // nothing. The counter then goes negative, and later calls pass through.
  template <class F>
  [[nodiscard]] error step(F&& f) {
    return --left_ == 0 ? cause : f();
  }
  int left_;
  BinaryProtocol p_;
};

TEST(ZipkinEncoding, FailureNamesRecordFieldAndStep) {
  Span s{.TraceID = 1, .Name = "n", .ID = 2,
         .Annotations = {{.Timestamp = 3, .Value = "v", .Host = Endpoint{.ServiceName = "q"}}}};
  // Calls in order: 1 begin, 2 i64, 3 end (trace_id); 4-6 name; 7-9 id; 10 begin, 11 list begin (annotations),
  // then the annotation: 12-14 timestamp, 15-17 value, 18 begin host, then the endpoint's fields ...
  const std::pair<int, std::string> cases[] = {
      {1, "Span field 1:trace_id: field begin: disk on fire"},
      {2, "Span field 1:trace_id: field value: disk on fire"},
      {6, "Span field 3:name: field end: disk on fire"},
      {11, "Span field 6:annotations: list begin: disk on fire"},
      {16, "Span field 6:annotations: nested struct: Annotation field 2:value: field value: disk on fire"},
      {19, "Span field 6:annotations: nested struct: Annotation field 3:host: nested struct: "
           "Endpoint field 1:ipv4: field begin: disk on fire"},
      {28, "Span field 6:annotations: nested struct: Annotation field 3:host: nested struct: "
           "Endpoint stop marker: disk on fire"},
      {31, "Span field 6:annotations: list end: disk on fire"},
      {37, "Span stop marker: disk on fire"},
  };
  // Counting on from 18: 19-27 are the endpoint's three fields, 28 its stop, 29 the end of host,
  // 30 the annotation's stop, 31 list end, 32 field end, 33-36 the empty binary annotations and 37
  // the span's stop.
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    failingWriter w(n);
    error e = s.Write(w);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->String(), text);
    // Case 19 is wrapped three times, by Endpoint, Annotation and Span, and the original cause
    // must still be found.
    EXPECT_TRUE(Is(e, w.cause));
  }
  // The span takes 37 calls, so a limit of 1000 is not reached and the encoding succeeds.
  failingWriter none(1000);
  EXPECT_EQ(s.Write(none), nullptr);
}

}  // namespace
}  // namespace quorvex::zipkincore

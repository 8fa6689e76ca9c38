/*
 * Encodes the span records field by field and converts annotation types to and from their names.
 * Each Write creates a recordWriter, sends its fields in ascending id order and finishes with
 * Stop; nested records repeat this on the same ProtocolWriter. The first error returns at once,
 * and each enclosing record adds its own label, so the final text reads as a path from the outer
 * record to the failing step.
 */
#include "zipkincore/zipkincore.h"

#include <array>

#include <fmt/format.h>

namespace quorvex::zipkincore {
namespace {

// The index is the enum's number, and both name functions depend on that, so the order must match
// AnnotationType.
constexpr std::array<std::string_view, 7> kTypeNames = {"BOOL", "BYTES", "I16", "I32", "I64", "DOUBLE", "STRING"};

// Writes the fields of one record and labels a failure with the record, the
// field and the step, so a broken encoding says where it broke.
class recordWriter {
 public:
  // Keeps a reference and a view, so the writer and the record name must outlive this object.
  recordWriter(ProtocolWriter& w, std::string_view record) : w_(w), rec_(record) {}

  // write must emit exactly one value of the given type; nothing here compares the two, and a
  // mismatch would make the reader misinterpret the bytes that follow.
  template <class F>
  [[nodiscard]] error Scalar(TType type, std::int16_t id, std::string_view name, F&& write) {
    if (auto e = w_.WriteFieldBegin(type, id)) return fail(id, name, "field begin", e);
    if (auto e = write(w_)) return fail(id, name, "field value", e);
    return end(id, name);
  }

  // rec.Write ends with its own stop marker, which is how a reader finds the end of the nested
  // record before this field goes on.
  template <class T>
  [[nodiscard]] error Struct(std::int16_t id, std::string_view name, const T& rec) {
    if (auto e = w_.WriteFieldBegin(TType::STRUCT, id)) return fail(id, name, "field begin", e);
    if (auto e = rec.Write(w_)) return fail(id, name, "nested struct", e);
    return end(id, name);
  }

  // Elements are written back to back, each closed by its own stop marker. An empty list still
  // gets its header: field 6 with no items is 0F 00 06 0C 00 00 00 00.
  template <class T>
  [[nodiscard]] error List(std::int16_t id, std::string_view name, const std::vector<T>& items) {
    if (auto e = w_.WriteFieldBegin(TType::LIST, id)) return fail(id, name, "field begin", e);
    if (auto e = w_.WriteListBegin(TType::STRUCT, items.size())) return fail(id, name, "list begin", e);
    for (const T& item : items) {
      if (auto e = item.Write(w_)) return fail(id, name, "nested struct", e);
    }
    if (auto e = w_.WriteListEnd()) return fail(id, name, "list end", e);
    return end(id, name);
  }

  // Must be the last call for a record, because a reader treats whatever follows as belonging to
  // the enclosing data.
  [[nodiscard]] error Stop() {
    if (auto e = w_.WriteFieldStop()) return WrapError(fmt::format("{} stop marker: {}", rec_, e->String()), e);
    return nullptr;
  }

 private:
  [[nodiscard]] error end(std::int16_t id, std::string_view name) {
    if (auto e = w_.WriteFieldEnd()) return fail(id, name, "field end", e);
    return nullptr;
  }

  // Copies the cause's text into the message and also wraps the cause itself, so callers can still
  // find the original error with Is.
  [[nodiscard]] error fail(std::int16_t id, std::string_view name, std::string_view step, const error& cause) const {
    return WrapError(fmt::format("{} field {}:{}: {}: {}", rec_, id, name, step, cause->String()), cause);
  }

  ProtocolWriter& w_;
  std::string_view rec_;
};

auto i64(std::int64_t v) {
  return [v](ProtocolWriter& w) { return w.WriteI64(v); };
}
// Captures a view, not a copy. The record's string outlives it because Scalar runs the lambda
// before returning.
auto str(std::string_view s) {
  return [s](ProtocolWriter& w) { return w.WriteString(s); };
}

}  // namespace

std::string_view AnnotationTypeString(AnnotationType t) {
  // Compared as a signed number so that negative values are caught before they are used as an
  // index.
  auto n = static_cast<std::int32_t>(t);
  if (n < 0 || n >= static_cast<std::int32_t>(kTypeNames.size())) return "<UNSET>";
  return kTypeNames[n];
}

std::expected<AnnotationType, error> AnnotationTypeFromString(std::string_view s) {
  // The match is exact and case-sensitive, and the position found is the type's number: I32 is at
  // index 3. The placeholder <UNSET> is not in the table, so it does not convert back.
  for (std::size_t i = 0; i < kTypeNames.size(); i++) {
    if (kTypeNames[i] == s) return static_cast<AnnotationType>(i);
  }
  return std::unexpected(NewError("not a valid AnnotationType string"));
}

error Endpoint::Write(ProtocolWriter& w) const {
  recordWriter r(w, "Endpoint");
  if (auto e = r.Scalar(TType::I32, 1, "ipv4", [&](ProtocolWriter& p) { return p.WriteI32(Ipv4); })) return e;
  if (auto e = r.Scalar(TType::I16, 2, "port", [&](ProtocolWriter& p) { return p.WriteI16(Port); })) return e;
  if (auto e = r.Scalar(TType::STRING, 3, "service_name", str(ServiceName))) return e;
  // Presence decides, not content: an engaged but empty string would still be written.
  if (Ipv6) {
    if (auto e = r.Scalar(TType::STRING, 4, "ipv6", str(*Ipv6))) return e;
  }
  return r.Stop();
}

error Annotation::Write(ProtocolWriter& w) const {
  recordWriter r(w, "Annotation");
  if (auto e = r.Scalar(TType::I64, 1, "timestamp", i64(Timestamp))) return e;
  if (auto e = r.Scalar(TType::STRING, 2, "value", str(Value))) return e;
  if (Host) {
    if (auto e = r.Struct(3, "host", *Host)) return e;
  }
  return r.Stop();
}

error BinaryAnnotation::Write(ProtocolWriter& w) const {
  recordWriter r(w, "BinaryAnnotation");
  if (auto e = r.Scalar(TType::STRING, 1, "key", str(Key))) return e;
  if (auto e = r.Scalar(TType::STRING, 2, "value", str(Value))) return e;
  // Converted to a plain number so that types without a name reach the wire unchanged.
  auto type = static_cast<std::int32_t>(AnnotationType);
  if (auto e = r.Scalar(TType::I32, 3, "annotation_type", [&](ProtocolWriter& p) { return p.WriteI32(type); })) {
    return e;
  }
  if (Host) {
    if (auto e = r.Struct(4, "host", *Host)) return e;
  }
  return r.Stop();
}

// The ids skip 2 and 7 and are fixed by the wire format. If a step fails, the fields before it
// have already gone to w, so its output is incomplete and should be discarded.
error Span::Write(ProtocolWriter& w) const {
  recordWriter r(w, "Span");
  if (auto e = r.Scalar(TType::I64, 1, "trace_id", i64(TraceID))) return e;
  if (auto e = r.Scalar(TType::STRING, 3, "name", str(Name))) return e;
  if (auto e = r.Scalar(TType::I64, 4, "id", i64(ID))) return e;
  if (ParentID) {
    if (auto e = r.Scalar(TType::I64, 5, "parent_id", i64(*ParentID))) return e;
  }
  // Both lists are written unconditionally, unlike the optional fields around them.
  if (auto e = r.List(6, "annotations", Annotations)) return e;
  if (auto e = r.List(8, "binary_annotations", BinaryAnnotations)) return e;
  if (Debug) {
    if (auto e = r.Scalar(TType::BOOL, 9, "debug", [](ProtocolWriter& p) { return p.WriteBool(true); })) return e;
  }
  if (Timestamp) {
    if (auto e = r.Scalar(TType::I64, 10, "timestamp", i64(*Timestamp))) return e;
  }
  // Tests whether a duration was set, not its value, so a duration of 0 is still written.
  if (Duration) {
    if (auto e = r.Scalar(TType::I64, 11, "duration", i64(*Duration))) return e;
  }
  if (TraceIDHigh) {
    if (auto e = r.Scalar(TType::I64, 12, "trace_id_high", i64(*TraceIDHigh))) return e;
  }
  return r.Stop();
}

}  // namespace quorvex::zipkincore

// Test support: decodes the bytes of an encoded Span with the Apache Thrift
// library (binary protocol over a memory buffer), following zipkincore.thrift
// field by field, so the tests check our writer against a real Thrift reader
// rather than against itself. Throws on any deviation from the definition: a
// field of the wrong type, an unknown field, a missing field that is always
// written, or bytes left over after the struct.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "zipkincore/zipkincore.h"

namespace quorvex::zipkincore::testing {

namespace detail {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;

// Walks the fields of one struct. Each nested struct needs its own instance, since field ids
// repeat between structs and seen must not mix them, while the protocol reader is shared so that
// reading continues where the inner struct ended.
struct fieldLoop {
  TBinaryProtocol& p;
  std::set<int16_t> seen;

  // Calls f(id, type) for each field until the stop marker.
  template <class F>
  void Run(F&& f) {
    std::string name;
    p.readStructBegin(name);
    for (;;) {
      TType type;
      int16_t id;
      p.readFieldBegin(name, type, id);
      // The stop marker carries no value and has no field end, so the loop leaves before recording
      // an id.
      if (type == apache::thrift::protocol::T_STOP) break;
      // insert reports false for an id already in the set, which is how a repeated field is
      // caught.
      if (!seen.insert(id).second) throw std::runtime_error("field " + std::to_string(id) + " written twice");
      // The callback must consume exactly this field's value, because the next field header is
      // read from the byte that follows.
      f(id, type);
      p.readFieldEnd();
    }
    p.readStructEnd();
  }
  // Call it after Run, which fills seen.
  void Require(std::initializer_list<int16_t> ids) const {
    for (int16_t id : ids) {
      if (!seen.count(id)) throw std::runtime_error("always-written field " + std::to_string(id) + " missing");
    }
  }
};

// Called before the value is read, since the type determines how many bytes the value takes;
// reading with the wrong one would misplace everything after it.
inline void expectType(TType got, TType want, int16_t id) {
  if (got != want) throw std::runtime_error("field " + std::to_string(id) + " has the wrong type");
}

[[noreturn]] inline void unknown(int16_t id) {
  throw std::runtime_error("unknown field " + std::to_string(id));
}

// Fields 1 to 3 must be present even when they hold zero or an empty string; field 4 may be
// absent.
inline Endpoint readEndpoint(TBinaryProtocol& p) {
  Endpoint ep;
  fieldLoop loop{p, {}};
  loop.Run([&](int16_t id, TType t) {
    switch (id) {
      case 1: expectType(t, apache::thrift::protocol::T_I32, id); p.readI32(ep.Ipv4); break;
      case 2: expectType(t, apache::thrift::protocol::T_I16, id); p.readI16(ep.Port); break;
      case 3: expectType(t, apache::thrift::protocol::T_STRING, id); p.readString(ep.ServiceName); break;
      // The optional is engaged first because readBinary needs an existing string to fill. An
      // empty value on the wire therefore still counts as present.
      case 4: expectType(t, apache::thrift::protocol::T_STRING, id); ep.Ipv6.emplace(); p.readBinary(*ep.Ipv6); break;
      default: unknown(id);
    }
  });
  loop.Require({1, 2, 3});
  return ep;
}

// Timestamp and value are required. The host is optional and stays unset unless field 3 appears.
inline Annotation readAnnotation(TBinaryProtocol& p) {
  Annotation a;
  fieldLoop loop{p, {}};
  loop.Run([&](int16_t id, TType t) {
    switch (id) {
      case 1: expectType(t, apache::thrift::protocol::T_I64, id); p.readI64(a.Timestamp); break;
      case 2: expectType(t, apache::thrift::protocol::T_STRING, id); p.readString(a.Value); break;
      case 3: expectType(t, apache::thrift::protocol::T_STRUCT, id); a.Host = readEndpoint(p); break;
      default: unknown(id);
    }
  });
  loop.Require({1, 2});
  return a;
}

inline BinaryAnnotation readBinaryAnnotation(TBinaryProtocol& p) {
  BinaryAnnotation b;
  fieldLoop loop{p, {}};
  loop.Run([&](int16_t id, TType t) {
    int32_t type = 0;
    switch (id) {
      case 1: expectType(t, apache::thrift::protocol::T_STRING, id); p.readString(b.Key); break;
      case 2: expectType(t, apache::thrift::protocol::T_STRING, id); p.readBinary(b.Value); break;
      case 3:
        expectType(t, apache::thrift::protocol::T_I32, id);
        p.readI32(type);
        // The number is cast without a range check, so an unnamed type such as 99 is kept and can
        // be compared with what was written.
        b.AnnotationType = static_cast<AnnotationType>(type);
        break;
      case 4: expectType(t, apache::thrift::protocol::T_STRUCT, id); b.Host = readEndpoint(p); break;
      default: unknown(id);
    }
  });
  loop.Require({1, 2, 3});
  return b;
}

// Reads the element type and count from the list header, then calls read once per element; the
// structs follow one another with no field headers between them.
template <class T, class R>
std::vector<T> readList(TBinaryProtocol& p, R read) {
  TType elem;
  uint32_t n;
  p.readListBegin(elem, n);
  // Checked for an empty list as well, so the writer has to declare struct elements even with a
  // count of zero.
  if (elem != apache::thrift::protocol::T_STRUCT) throw std::runtime_error("list of non-structs");
  std::vector<T> out;
  for (uint32_t i = 0; i < n; i++) out.push_back(read(p));
  p.readListEnd();
  return out;
}

}  // namespace detail

// The Span decoded from exactly `bytes`.
inline Span DecodeSpan(const std::string& bytes) {
  using namespace apache::thrift;
  using detail::expectType;
  // OBSERVE makes the buffer read the caller's bytes in place without copying or owning them, so
  // bytes must stay alive during decoding. The const_cast only satisfies the constructor's
  // parameter type.
  auto buf = std::make_shared<transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
      transport::TMemoryBuffer::OBSERVE);
  protocol::TBinaryProtocol p(buf);
  Span s;
  detail::fieldLoop loop{p, {}};
  loop.Run([&](int16_t id, protocol::TType t) {
    // Holds values meant for optional fields, as readI64 needs a plain integer to fill. Assigning
    // v engages the optional even for 0, which keeps a written zero distinct from an absent field.
    int64_t v = 0;
    switch (id) {
      case 1: expectType(t, protocol::T_I64, id); p.readI64(s.TraceID); break;
      case 3: expectType(t, protocol::T_STRING, id); p.readString(s.Name); break;
      case 4: expectType(t, protocol::T_I64, id); p.readI64(s.ID); break;
      case 5: expectType(t, protocol::T_I64, id); p.readI64(v); s.ParentID = v; break;
      case 6:
        expectType(t, protocol::T_LIST, id);
        s.Annotations = detail::readList<Annotation>(p, detail::readAnnotation);
        break;
      case 8:
        expectType(t, protocol::T_LIST, id);
        s.BinaryAnnotations = detail::readList<BinaryAnnotation>(p, detail::readBinaryAnnotation);
        break;
      // When the field is absent, Debug keeps its default of false, matching a writer that omits
      // it.
      case 9: expectType(t, protocol::T_BOOL, id); p.readBool(s.Debug); break;
      case 10: expectType(t, protocol::T_I64, id); p.readI64(v); s.Timestamp = v; break;
      case 11: expectType(t, protocol::T_I64, id); p.readI64(v); s.Duration = v; break;
      case 12: expectType(t, protocol::T_I64, id); p.readI64(v); s.TraceIDHigh = v; break;
      default: detail::unknown(id);
    }
  });
  // The two lists, 6 and 8, are required even when empty. Fields 5 and 9 to 12 may be missing.
  loop.Require({1, 3, 4, 6, 8});
  // The struct ends at its stop marker, so bytes remaining here mean that more than one Span was
  // encoded.
  if (buf->available_read() != 0) throw std::runtime_error("bytes left after the Span struct");
  return s;
}

}  // namespace quorvex::zipkincore::testing

// The Zipkin v1 span records as this service writes them (binary protocol, one
// Span struct per broker message, no envelope). Consumers decode with this
// definition; the tests decode with it too, through the Thrift C++ library.
namespace cpp quorvex.zipkincore

enum AnnotationType { BOOL, BYTES, I16, I32, I64, DOUBLE, STRING }

struct Endpoint {
  1: i32 ipv4
  2: i16 port
  3: string service_name
  4: optional binary ipv6
}

struct Annotation {
  1: i64 timestamp
  2: string value
  3: optional Endpoint host
}

struct BinaryAnnotation {
  1: string key,
  2: binary value,
  3: AnnotationType annotation_type,
  4: optional Endpoint host
}

struct Span {
  1: i64 trace_id
  3: string name,
  4: i64 id,
  5: optional i64 parent_id,
  6: list<Annotation> annotations,
  8: list<BinaryAnnotation> binary_annotations
  9: optional bool debug = 0
  10: optional i64 timestamp,
  11: optional i64 duration
  12: optional i64 trace_id_high
}

# The part of the Jaeger collector's span model that the gateway sends: a batch of spans
# of one process, posted to the collector's HTTP endpoint in the Thrift binary protocol.
# Field numbers and types are those of the collector's published model; fields the
# gateway never sets are left out.

namespace cpp vantor.tracing.jaegerthrift

enum TagType { STRING, DOUBLE, BOOL, LONG, BINARY }

struct Tag {
  1: required string key
  2: required TagType vType
  3: optional string vStr
  5: optional bool vBool
  6: optional i64 vLong
}

struct Log {
  1: required i64 timestamp
  2: required list<Tag> fields
}

struct Span {
  1: required i64 traceIdLow
  2: required i64 traceIdHigh
  3: required i64 spanId
  4: required i64 parentSpanId
  5: required string operationName
  7: required i32 flags
  8: required i64 startTime
  9: required i64 duration
  10: optional list<Tag> tags
  11: optional list<Log> logs
}

struct Process {
  1: required string serviceName
  2: optional list<Tag> tags
}

struct Batch {
  1: required Process process
  2: required list<Span> spans
}

// The Vantor messages (generated from vantor.proto) with their read accessors and their
// two renderings: the single-line text form used in log lines and the JSON form used in
// the HTTP reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/jsonwriter.h"
#include "rpc/pb/vantor.pb.h"

// Text rendering (see AppendMessageText in lib/rpcclient/messagetext.h), found by
// argument-dependent lookup, so the messages print in this form wherever a log line
// formats them. The messages have no package, so these live in the global namespace.
void AppendText(std::string& out, const ClassifyReq& message);
void AppendText(std::string& out, const Classify& message);
void AppendText(std::string& out, const ClassifyResp& message);

namespace vantor::rpc {

// The text rendering of `message` (see AppendText).
template <typename Message>
std::string String(const Message& message) {
  std::string out;
  AppendText(out, message);
  return out;
}

// JSON rendering of a reply: keys are the schema's field names in declaration order
// ("error_msg", "error_status", "classify"; per node "good", "id", "name", "pid"), a key
// whose value is zero (empty text, 0, empty list) is left out, int64 values are exact
// decimal numbers, and strings use the writer's escaping.
//
// The bytes the JSON of `reply` takes when nothing in it needs escaping, and a little
// more: the room to make for it up front. One walk over the tree, reading no text.
std::size_t JsonSizeHint(const ClassifyResp& reply) noexcept;
// Writes the JSON of `reply` as the writer's next value. `size_hint` is the room made up
// front (JsonSizeHint when the caller has it; 0 computes it); the output grows beyond it
// only when the names need more escaping than it allows for.
void WriteJson(JsonWriter& writer, const ClassifyResp& reply, std::size_t size_hint = 0);
// Appends the JSON rendering of `reply` to `out`.
void AppendJson(std::string& out, const ClassifyResp& reply);

// Read accessors that accept an absent message and then yield the field's zero value.
inline std::string_view GetAppid(const ClassifyReq* m) { return m ? std::string_view(m->appid()) : ""; }
inline std::int64_t GetId(const Classify* m) { return m ? m->id() : 0; }
inline std::string_view GetName(const Classify* m) { return m ? std::string_view(m->name()) : ""; }
inline std::int64_t GetPid(const Classify* m) { return m ? m->pid() : 0; }
inline const google::protobuf::RepeatedPtrField<Classify>& GetGood(const Classify* m) {
  return m ? m->good() : Classify::default_instance().good();
}
inline std::string_view GetErrorMsg(const ClassifyResp* m) {
  return m ? std::string_view(m->error_msg()) : "";
}
inline std::int64_t GetErrorStatus(const ClassifyResp* m) { return m ? m->error_status() : 0; }
inline const google::protobuf::RepeatedPtrField<Classify>& GetClassify(const ClassifyResp* m) {
  return m ? m->classify() : ClassifyResp::default_instance().classify();
}

}  // namespace vantor::rpc

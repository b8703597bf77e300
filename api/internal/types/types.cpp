#include "api/internal/types/types.h"

#include <algorithm>

#include "lib/base/jsonwriter.h"

namespace vantor::types {

void AppendText(std::string& out, const BaseGoodsClassifyReq& req) {
  out.append("&{AppId:").append(req.AppId).push_back('}');
}

namespace {

// The most the envelope takes around "data": keys, punctuation, the code's digits and
// the message escaped at the worst.
std::size_t EnvelopeSize(const Reply& reply) noexcept {
  return 64 + MaxJsonEscapedSize(reply.Error_msg.size());
}

}  // namespace

std::size_t JsonSizeHint(const Reply& reply) noexcept {
  return EnvelopeSize(reply) + rpc::JsonSizeHint(reply.Data);
}

void AppendJson(std::string& out, const Reply& reply, std::size_t size_hint) {
  if (size_hint == 0) size_hint = JsonSizeHint(reply);
  const std::size_t envelope = EnvelopeSize(reply);
  out.reserve(out.size() + std::max(size_hint, envelope + 2));
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("error_code");
  writer.Int(reply.Error_code);
  writer.Key("error_msg");
  writer.String(reply.Error_msg);
  writer.Key("data");
  // What the envelope does not take of the hint is the tree's: the tree is written into
  // the room reserved above.
  rpc::WriteJson(writer, reply.Data, size_hint > envelope ? size_hint - envelope : 2);
  writer.EndObject();
}

}  // namespace vantor::types

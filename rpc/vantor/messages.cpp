#include "rpc/vantor/messages.h"

#include "lib/rpcclient/messagetext.h"

void AppendText(std::string& out, const ClassifyReq& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}
void AppendText(std::string& out, const Classify& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}
void AppendText(std::string& out, const ClassifyResp& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}

namespace vantor::rpc {
namespace {

void WriteNodes(JsonWriter& writer, std::string_view key,
                const google::protobuf::RepeatedPtrField<Classify>& nodes) {
  if (nodes.empty()) return;
  writer.Key(key);
  writer.BeginArray();
  for (const Classify& node : nodes) WriteJson(writer, node);
  writer.EndArray();
}

}  // namespace

void WriteJson(JsonWriter& writer, const Classify& node) {
  writer.BeginObject();
  WriteNodes(writer, "good", node.good());
  if (node.id() != 0) {
    writer.Key("id");
    writer.Int(node.id());
  }
  if (!node.name().empty()) {
    writer.Key("name");
    writer.String(node.name());
  }
  if (node.pid() != 0) {
    writer.Key("pid");
    writer.Int(node.pid());
  }
  writer.EndObject();
}

void WriteJson(JsonWriter& writer, const ClassifyResp& reply) {
  writer.BeginObject();
  if (!reply.error_msg().empty()) {
    writer.Key("error_msg");
    writer.String(reply.error_msg());
  }
  if (reply.error_status() != 0) {
    writer.Key("error_status");
    writer.Int(reply.error_status());
  }
  WriteNodes(writer, "classify", reply.classify());
  writer.EndObject();
}

void AppendJson(std::string& out, const ClassifyResp& reply) {
  JsonWriter writer(out);
  WriteJson(writer, reply);
}

}  // namespace vantor::rpc

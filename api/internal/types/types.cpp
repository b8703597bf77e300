#include "api/internal/types/types.h"

#include "lib/base/jsonwriter.h"

namespace vantor::types {

void AppendText(std::string& out, const BaseGoodsClassifyReq& req) {
  out.append("&{AppId:").append(req.AppId).push_back('}');
}

void AppendJson(std::string& out, const Reply& reply) {
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("error_code");
  writer.Int(reply.Error_code);
  writer.Key("error_msg");
  writer.String(reply.Error_msg);
  writer.Key("data");
  rpc::WriteJson(writer, reply.Data);
  writer.EndObject();
}

}  // namespace vantor::types

#include "api/internal/handler/getbasegoodsstandclassifyhandler.h"

#include <string>

#include "api/internal/logic/getbasegoodsstandclassifylogic.h"
#include "lib/base/bufferpool.h"
#include "lib/httpserver/formparser.h"
#include "lib/httpserver/jsonbody.h"
#include "lib/httpserver/replies.h"
#include "rpc/vantor/vantor.h"

namespace vantor::handler {
namespace {

constexpr std::string_view kAppIdHeader = "appId";
constexpr std::string_view kDefaultAppId = "10000";

boost::asio::awaitable<void> Serve(svc::ServiceContext& svcCtx, httpserver::ReplyWriter& reply,
                                   httpserver::Request& request) {
  types::BaseGoodsClassifyReq req;
  if (Error e = co_await ParseBaseGoodsClassifyReq(request, req, svcCtx.UploadFiles)) {
    co_await httpserver::WriteErrorReply(reply, e.message());
    co_return;
  }

  logic::GetBaseGoodsStandClassifyLogic logic(request.Ctx(), svcCtx);
  Result<types::Reply> result = co_await logic.GetBaseGoodsStandClassify(req);
  if (!result.ok()) {
    co_await httpserver::WriteErrorReply(reply, result.error().message());
    co_return;
  }
  // The body is written once into a buffer sized from the tree, and handed to the
  // writer rather than copied; the buffer and the tree are kept for later replies.
  const std::size_t size = types::JsonSizeHint(result.value());
  std::string body = BufferPool::Take(size);
  types::AppendJson(body, result.value(), size);
  rpc::RecycleReply(std::move(result.value().Data), body.size());
  co_await httpserver::WriteJsonReply(reply, 200, body);
  BufferPool::Give(std::move(body));
}

}  // namespace

boost::asio::awaitable<Error> ParseBaseGoodsClassifyReq(httpserver::Request& request,
                                                        types::BaseGoodsClassifyReq& req,
                                                        httpserver::TempFiles* upload_files) {
  // 1. Path variables: the record takes none.
  // 2. Query and form body: parsed for their errors; the record takes no form value.
  httpserver::ParsedForm form;
  httpserver::FormOptions form_options;
  form_options.temp_files = upload_files;
  if (Error e = co_await httpserver::ParseForm(request, form, form_options)) co_return e;

  // 3. Headers, matched in canonical form.
  const httpserver::HeaderMap& header = request.Header();
  switch (header.Count(kAppIdHeader)) {
    case 0:
      req.AppId = kDefaultAppId;
      break;
    case 1:
      req.AppId = header.Get(kAppIdHeader);
      break;
    default:
      co_return Error("error: the value in map is not string, but slice");
  }

  // 4. A declared JSON body must decode; the record takes none of its keys.
  if (httpserver::HasJsonBody(request)) {
    rapidjson::Document document;
    if (Error e = co_await httpserver::ReadJsonBody(request, document)) co_return e;
  }
  co_return Error();
}

httpserver::Handler GetBaseGoodsStandClassifyHandler(svc::ServiceContext& svcCtx) {
  return [&svcCtx](httpserver::ReplyWriter& reply, httpserver::Request& request) {
    return Serve(svcCtx, reply, request);
  };
}

}  // namespace vantor::handler

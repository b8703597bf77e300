/*
 * Writes the client's log lines. Failed and slow calls go through a context logger that adds the
 * duration, with messages wrapped so that their text is made late; stat lines go straight to the
 * facility.
 */
#include "lib/rpcclient/clientlog.h"

#include "lib/logging/logging.h"
#include "lib/rpcclient/messagetext.h"

namespace vantor::rpcclient {
namespace {

// A message in its text rendering, formatted only when the entry is written.
struct MessageText {
  // Only a reference, so the message has to stay alive until the log statement has finished.
  const google::protobuf::Message& message;
  friend void AppendText(std::string& out, const MessageText& text) { AppendMessageText(out, text.message); }
};

}  // namespace

void LogCallFailure(logging::LogFacility& log, const Context& ctx, std::chrono::nanoseconds duration,
                    std::string_view call_name, const google::protobuf::Message& request,
                    std::string_view error) {
  logging::ContextLogger(ctx, log).WithDuration(duration).Infof("fail - %s - %v - %s", call_name,
                                                                MessageText{request}, error);
}

void LogSlowCall(logging::LogFacility& log, const Context& ctx, std::chrono::nanoseconds duration,
                 std::string_view call_name, const google::protobuf::Message& request,
                 const google::protobuf::Message& reply) {
  logging::ContextLogger(ctx, log).WithDuration(duration).Slowf(
      "[RPC] ok - slowcall - %s - %v - %v", call_name, MessageText{request}, MessageText{reply});
}

// Asks whether the stat category is enabled first, so a disabled one costs no write.
void LogStat(logging::LogFacility& log, std::string_view text) {
  if (log.Enabled(logging::Category::kStat)) log.WriteMessage(logging::Category::kStat, text);
}

}  // namespace vantor::rpcclient

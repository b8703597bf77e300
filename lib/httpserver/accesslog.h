// The access-log stage: one entry per request, written after the rest of the chain.
#pragma once

#include <chrono>

#include "lib/base/context.h"
#include "lib/httpserver/handler.h"

namespace vantor::httpserver {

struct AccessLogOptions {
  // A request whose duration is above this (not equal) also gets a slow entry.
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(500);
  // Measures the duration (steady time); the real clock when null. Must outlive the stage.
  const Clock* clock = nullptr;
};

// The brief form. Entry content "[HTTP] <method> - <status> - <URI as sent> - <client
// address> - <User-Agent>", at error level with a line feed and the first 1024 bytes of
// the request dump appended when the status is 500 or above, else at info level; the
// entry carries the duration. A slow request first gets the slow entry "<same five> -
// slowcall(<duration>)". The status is the last one set, 200 when none was.
Stage BriefAccessLogStage(AccessLogOptions options = {});

// The detailed form. Entry content "[HTTP] <method> - <status> - <peer address> -
// <duration>\n=> <request dump>\n", followed by "<= " and the reply body when one was
// written; error level from status 500 on, else info; no duration in the envelope. A slow
// request first gets "[HTTP] <method> - <status> - <peer> - slowcall(<duration>)\n=>
// <request dump>\n".
Stage DetailedAccessLogStage(AccessLogOptions options = {});

// The access-log stage of the server's choice: detailed when `verbose`.
Stage AccessLogStage(bool verbose, AccessLogOptions options = {});

}  // namespace vantor::httpserver

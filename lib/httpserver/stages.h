// The small stages of a route's chain. Each is built once per route at start; what a
// stage shares between requests (slots, breaker, shedder, statistics) is named here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/breaker/breaker.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/shedder.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/telemetry/requeststats.h"

namespace vantor::httpserver {

// Takes one of `max_conns` slots of this route without waiting; when none is free, logs
// the request error "concurrent connections over <max>, rejected with code 503" and
// replies 503 with an empty body. The slot is given back when the inner chain returns or
// fails. Every call of the returned stage makes a pool of its own (one per route).
Stage ConnectionLimitStage(std::int64_t max_conns);

// Asks the breaker named "<method>://<path>" (created now in `breakers`, which must
// outlive the stage). When it rejects: one drop in `stats`, the error entry "[http]
// dropped, ..." and 503 with an empty body. Otherwise the outcome is a failure when the
// inner status is 500 or above.
Stage BreakerStage(breaker::Registry& breakers, const std::string& method, const std::string& path,
                   telemetry::RequestStats& stats);

// ConnectionLimitStage(max_conns) (left out when `max_conns` is 0 or less) with
// BreakerStage(breakers, method, path, stats) right inside it, run in one coroutine
// frame: what a route's chain uses, one frame fewer per request.
Stage ConnectionLimitAndBreakerStage(std::int64_t max_conns, breaker::Registry& breakers,
                                     const std::string& method, const std::string& path,
                                     telemetry::RequestStats& stats);

// Counts the request in `counters`, asks `shedder`; when it rejects: one drop in `stats`
// and in the counters, the error entry "[http] dropped, ..." and 503 with an empty body.
// Otherwise a final status of 503 fails the promise, anything else passes it (and counts
// as passed).
Stage SheddingStage(std::shared_ptr<Shedder> shedder, telemetry::RequestStats& stats, SheddingStat& counters);

// Turns an exception of the inner chain into the request error line "<failure>\n<stack>"
// and status 500 with no body; the exception goes no further.
Stage RecoveryStage();

// Adds the duration of the inner chain, also when it fails, as one request to `stats`.
Stage RequestStatsStage(telemetry::RequestStats& stats);

// RecoveryStage() with RequestStatsStage(stats) right inside it, run in one coroutine
// frame: what a route's chain uses, one frame fewer per request.
Stage RecoveryAndStatsStage(telemetry::RequestStats& stats);

// Replies 413 with an empty body, after the request error line "request entity too
// large, limit is <limit>, but got <length>, rejected with code 413", when the declared
// body length is above `limit`. A body without a declared length passes.
Stage BodyLimitStage(std::int64_t limit);

// When the first "Content-Encoding" value contains "gzip" (case-sensitive), the inner
// chain reads the decompressed body; a body whose gzip header cannot be read gets 400
// with an empty body. Otherwise the request passes unchanged.
Stage DecompressionStage();

}  // namespace vantor::httpserver

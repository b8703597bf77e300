/*
 * Holds process-wide pointers to a tracer and a metrics object, null until set and not owned here.
 */
#include "lib/rpcclient/callhooks.h"

#include <atomic>

namespace vantor::rpcclient {
namespace {

std::atomic<ClientTracer*> tracer{nullptr};
std::atomic<ClientMetrics*> metrics{nullptr};

}  // namespace

// Release pairs with the acquire loads below, so a reader sees the hook fully built.
void SetClientTracer(ClientTracer* hook) noexcept { tracer.store(hook, std::memory_order_release); }
void SetClientMetrics(ClientMetrics* hook) noexcept { metrics.store(hook, std::memory_order_release); }
ClientTracer* CurrentClientTracer() noexcept { return tracer.load(std::memory_order_acquire); }
ClientMetrics* CurrentClientMetrics() noexcept { return metrics.load(std::memory_order_acquire); }

}  // namespace vantor::rpcclient

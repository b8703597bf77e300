/*
 * Keeps the process-wide shedding switch in one atomic flag, initially on; the release store pairs
 * with the acquire load.
 */
#include "lib/httpserver/shedding.h"

#include <atomic>

namespace vantor::httpserver {
namespace {

std::atomic<bool> g_shedding_enabled{true};

}  // namespace

bool SheddingEnabled() noexcept { return g_shedding_enabled.load(std::memory_order_acquire); }

void SetSheddingEnabled(bool enabled) noexcept {
  g_shedding_enabled.store(enabled, std::memory_order_release);
}

}  // namespace vantor::httpserver

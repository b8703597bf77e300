/*
 * Switches off Abseil's mutex deadlock detection for the whole process.
 */
#include "lib/rpcclient/grpcruntime.h"

#include <absl/synchronization/mutex.h>

namespace vantor::rpcclient {

void DisableLockOrderTracking() noexcept {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace vantor::rpcclient

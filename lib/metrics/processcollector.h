// The standard process metrics, read from the operating system at scrape time, and the C
// allocator's figures under names of our own.
#pragma once

#include "lib/metrics/registry.h"

namespace vantor::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds, and
// vantor_allocator_in_use_bytes and vantor_allocator_system_bytes. A figure that cannot
// be read at a scrape is left out of that scrape.
class ProcessCollector final : public Collector {
 public:
  std::vector<FamilyDesc> Describe() const override;
  void Collect(std::vector<FamilySnapshot>& out) const override;
};

}  // namespace vantor::metrics

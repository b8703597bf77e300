/*
 * Reports process and allocator figures as metric families with one unlabelled sample each.
 * Describe lists the families and Collect reads the current figures each time it is called. Both
 * walk kFigures and then add the two allocator gauges by hand, so a new process figure needs one
 * table row, while a new allocator figure must be added in both methods.
 */
#include "lib/metrics/processcollector.h"

#include <optional>

#include "lib/base/procstat.h"

namespace vantor::metrics {
namespace {

// One row per process figure. `field` is a pointer to a member of ProcessFigures, which lets one
// loop read them all.
struct Figure {
  const char* name;
  const char* help;
  MetricType type;
  std::optional<double> ProcessFigures::*field;
};

// The row order is the order in which Describe and Collect emit the families.
constexpr Figure kFigures[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
     &ProcessFigures::cpu_seconds},
    {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge, &ProcessFigures::open_fds},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
     &ProcessFigures::max_fds},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
     &ProcessFigures::virtual_bytes},
    {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
     MetricType::kGauge, &ProcessFigures::max_virtual_bytes},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
     &ProcessFigures::resident_bytes},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
     MetricType::kGauge, &ProcessFigures::start_time_seconds},
};

// Named once because Describe and Collect must agree on the name and help text.
constexpr const char* kInUseName = "vantor_allocator_in_use_bytes";
constexpr const char* kInUseHelp = "Bytes allocated through the C allocator and not yet freed.";
constexpr const char* kSystemName = "vantor_allocator_system_bytes";
constexpr const char* kSystemHelp = "Bytes the C allocator holds from the system (heaps and mapped blocks).";

void AddGauge(std::vector<FamilySnapshot>& out, const char* name, const char* help, MetricType type,
              double value) {
  FamilySnapshot family{name, help, type, {}};
  // The labels of the new sample stay empty, and only its value is set.
  family.metrics.emplace_back().value = value;
  out.push_back(std::move(family));
}

}  // namespace

std::vector<FamilyDesc> ProcessCollector::Describe() const {
  std::vector<FamilyDesc> descs;
  for (const Figure& figure : kFigures)
    descs.push_back(FamilyDesc{figure.name, figure.help, figure.type, {}});
  descs.push_back(FamilyDesc{kInUseName, kInUseHelp, MetricType::kGauge, {}});
  descs.push_back(FamilyDesc{kSystemName, kSystemHelp, MetricType::kGauge, {}});
  return descs;
}

void ProcessCollector::Collect(std::vector<FamilySnapshot>& out) const {
  const ProcessFigures figures = ReadProcessFigures();
  for (const Figure& figure : kFigures) {
    // A figure that could not be read is an empty optional. Its family is then left out of this
    // collection, although Describe still lists it, so zero is not reported for an unknown value.
    if (const auto& value = figures.*(figure.field))
      AddGauge(out, figure.name, figure.help, figure.type, *value);
  }
  const MemoryFigures memory = ReadMemoryFigures();
  AddGauge(out, kInUseName, kInUseHelp, MetricType::kGauge, static_cast<double>(memory.in_use));
  AddGauge(out, kSystemName, kSystemHelp, MetricType::kGauge, static_cast<double>(memory.allocator_system));
}

}  // namespace vantor::metrics

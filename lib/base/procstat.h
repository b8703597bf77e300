// Resource figures of the running process, read from the operating system.
//
// These are the only operating-system specifics the usage sampler needs: the CPU time the
// process has used, how much CPU it may use at most, and its memory figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor {

// CPU time used by all threads of the process since it started (user and system).
std::chrono::nanoseconds ProcessCpuTime() noexcept;

// Number of CPUs the process may run on, from its affinity mask (at least 1).
int AffinityCpuCount() noexcept;

// The CPU limit of the process's control group in cores (quota / period), or nothing when
// no quota is set. Reads control group v2 "cpu.max" or v1 "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" of the process's group and of each group above it up to the
// hierarchy's mount point; the smallest limit found wins. `proc_cgroup` and `mountinfo`
// are the paths of the process's "cgroup" and "mountinfo" files (parameters for tests).
std::optional<double> CgroupCpuLimit(const std::string& proc_cgroup = "/proc/self/cgroup",
                                     const std::string& mountinfo = "/proc/self/mountinfo");

// The CPU capacity the process may use, in cores: the affinity CPU count, lowered to the
// control group's limit when that is smaller. Always above 0.
double CpuCapacity();

// Memory figures of the process in bytes.
struct MemoryFigures {
  std::uint64_t in_use = 0;    // bytes currently allocated by the C allocator and in use
  std::uint64_t resident = 0;  // bytes of memory the process holds from the system (resident set)
  std::uint64_t allocator_system =
      0;  // bytes the C allocator holds from the system (heaps and mapped blocks)
};

// Reads the current memory figures; fields that cannot be read are 0.
MemoryFigures ReadMemoryFigures() noexcept;

// What the operating system tells about the process at the moment of the call; a figure
// that cannot be read is absent.
struct ProcessFigures {
  std::optional<double> cpu_seconds;         // user and system CPU time
  std::optional<double> start_time_seconds;  // when the process started, seconds since the Unix epoch
  std::optional<double> virtual_bytes;       // size of the address space in use
  std::optional<double> resident_bytes;      // resident set
  std::optional<double> open_fds;            // open file descriptors
  std::optional<double> max_fds;             // the soft limit of open file descriptors
  std::optional<double> max_virtual_bytes;   // the soft limit of the address space; 2^64 - 1 when unlimited
};
ProcessFigures ReadProcessFigures();

// The process's command line, one entry per argument; empty when it cannot be read.
std::vector<std::string> ProcessCommandLine();

}  // namespace vantor

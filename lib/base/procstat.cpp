/*
 * Gathers a Linux process's CPU time, usable CPU capacity, memory use, descriptor counts, limits
 * and command line from /proc, cgroup files and system calls. CPU capacity is the smaller of the
 * affinity count and the tightest cgroup quota, found by matching the process's group path against
 * the mount table and walking up from its directory. The file-based figures go through one reader,
 * one splitter and one number parser, which signal failure with an empty optional, so an
 * unreadable source drops only its own figures. Nothing is cached between calls.
 */
#include "lib/base/procstat.h"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace vantor {
namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // /proc files report a size of zero, so the content is streamed until end of file rather than
  // sized first. An empty file gives an empty string, which callers can tell from the nullopt of a
  // failed open.
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a,,b" gives
// three parts and an empty text gives one empty part, so the result never has zero elements.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool HasItem(std::string_view list, std::string_view item) {
  for (auto part : Split(list, ','))
    if (part == item) return true;
  return false;
}

std::optional<double> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double value = std::stod(std::string(text), &used);
    // std::stod stops at the first character it can't use, so "12abc" would pass as 12 without
    // this check.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// One cgroup hierarchy that limits CPU: where it is mounted and where the process sits in it.
struct CpuHierarchy {
  bool v2 = false;
  std::string mount_point;
  // Begins with mount_point, and equals it when the process sits in the mounted root; the upward
  // walk in CgroupCpuLimit compares their lengths to know where to stop.
  std::string group_dir;  // the process's group directory, below mount_point
};

// "cpu.max" holds "<quota> <period>" or "max <period>".
std::optional<double> LimitV2(const std::string& dir) {
  auto text = ReadWholeFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  auto fields = Split(*text, ' ');
  // "50000 100000\n" splits into two fields, and ParseNumber drops the newline of the second,
  // giving 0.5 CPUs. "max" means no limit, reported as nullopt.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = ParseNumber(fields[0]);
  auto period = ParseNumber(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> LimitV1(const std::string& dir) {
  auto quota_text = ReadWholeFile(dir + "/cpu.cfs_quota_us");
  auto period_text = ReadWholeFile(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto quota = ParseNumber(*quota_text);
  auto period = ParseNumber(*period_text);
  // Version 1 writes a quota of -1 for "no limit", which the sign test turns into nullopt; testing
  // the period also prevents a division by zero.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

// Finds the mount of a hierarchy and maps the process's group path into it.
std::optional<CpuHierarchy> Locate(const std::string& mountinfo, bool v2, std::string_view group_path) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // A mountinfo line holds the mounted root in field 3 and the mount point in field 4, then a
    // varying number of optional fields up to a lone "-". The file system type follows that dash,
    // so its position has to be searched for.
    auto fields = Split(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 > fields.size()) continue;
    std::string_view fstype = fields[dash + 1];
    if (v2 ? fstype != "cgroup2" : (fstype != "cgroup" || !HasItem(fields[dash + 3], "cpu"))) continue;
    std::string_view root = fields[3];
    std::string_view mount_point = fields[4];
    std::string_view relative = group_path;
    // A mount may expose only a subtree of the hierarchy. With root "/docker/x", mount point
    // "/sys/fs/cgroup" and group "/docker/x/app", the remainder "/app" gives "/sys/fs/cgroup/app".
    if (root != "/") {
      if (relative.substr(0, root.size()) != root) continue;
      relative.remove_prefix(root.size());
    }
    CpuHierarchy found;
    found.v2 = v2;
    found.mount_point = std::string(mount_point);
    found.group_dir = found.mount_point;
    if (!relative.empty() && relative != "/") {
      if (relative.front() != '/') found.group_dir.push_back('/');
      found.group_dir.append(relative);
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds ProcessCpuTime() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

int AffinityCpuCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is larger than cpu_set_t; the count of online CPUs then
  // stands in, and the result is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::optional<double> CgroupCpuLimit(const std::string& proc_cgroup, const std::string& mountinfo) {
  auto groups = ReadWholeFile(proc_cgroup);
  auto mounts = ReadWholeFile(mountinfo);
  if (!groups || !mounts) return std::nullopt;

  std::optional<double> best;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"; the v2 line has id 0 and no controllers.
    std::size_t first = line.find(':');
    // Only the first two colons separate fields, so a group path may itself contain colons.
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers(line.data() + first + 1, second - first - 1);
    std::string_view path(line.data() + second + 1, line.size() - second - 1);
    bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v2 && !HasItem(controllers, "cpu")) continue;
    auto hierarchy = Locate(*mounts, v2, path);
    if (!hierarchy) continue;
    // A limit on any group above the process applies to it as well.
    std::string dir = hierarchy->group_dir;
    while (true) {
      auto limit = v2 ? LimitV2(dir) : LimitV1(dir);
      // The smallest limit wins across levels and hierarchies: 2.0 on the group and 1.5 on its
      // parent give 1.5. A level without a limit doesn't end the walk.
      if (limit && (!best || *limit < *best)) best = limit;
      // Tested after reading the limit, so the mount point itself is still examined before the
      // walk stops.
      if (dir.size() <= hierarchy->mount_point.size()) break;
      dir.erase(dir.rfind('/'));
      if (dir.size() < hierarchy->mount_point.size()) break;
    }
  }
  return best;
}

double CpuCapacity() {
  double capacity = AffinityCpuCount();
  // A quota can be fractional, so the capacity can be below 1: four CPUs with a limit of 0.5 give
  // 0.5.
  if (auto limit = CgroupCpuLimit(); limit && *limit < capacity) capacity = *limit;
  return capacity > 0 ? capacity : 1;
}

MemoryFigures ReadMemoryFigures() noexcept {
  MemoryFigures figures;
  // The `struct` keyword is required because the function mallinfo2 hides the type of the same
  // name.
  struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps directly are counted in hblkhd, not in uordblks or arena, so
  // both sums add it.
  figures.in_use = info.uordblks + info.hblkhd;
  figures.allocator_system = info.arena + info.hblkhd;
  try {
    if (auto statm = ReadWholeFile("/proc/self/statm")) {
      auto fields = Split(*statm, ' ');
      // The second field of statm is the resident set in pages, hence the multiplication by the
      // page size.
      if (fields.size() >= 2) {
        if (auto pages = ParseNumber(fields[1]))
          figures.resident =
              static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
      }
    }
  } catch (...) {
  }
  return figures;
}

namespace {

// The soft limit of `resource`; 2^64 - 1 when unlimited.
std::optional<double> SoftLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<double>(UINT64_MAX);
  return static_cast<double>(limit.rlim_cur);
}

// Entries of /proc/self/fd, without the descriptor that reads the directory.
std::optional<double> OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // opendir itself opens a descriptor that shows up in the listing, so its number is skipped
  // below.
  const std::string own = std::to_string(dirfd(dir));
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> BootTime() {
  auto stat = ReadWholeFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text.
  std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  return ParseNumber(std::string_view(*stat).substr(at, stat->find('\n', at) - at));
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto stat = ReadWholeFile("/proc/self/stat")) {
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const std::size_t close = stat->rfind(')');
    // Skips the ")" and the blank after it, so that the state field comes first.
    if (close != std::string::npos && close + 2 < stat->size()) {
      auto fields = Split(std::string_view(*stat).substr(close + 2), ' ');
      // Field 3 of the file (state) is fields[0]; utime is field 14, stime 15,
      // starttime 22, vsize 23, rss 24.
      auto field = [&](std::size_t number) -> std::optional<double> {
        if (number - 3 >= fields.size()) return std::nullopt;
        return ParseNumber(fields[number - 3]);
      };
      auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
      // With 100 ticks per second, utime 250 and stime 50 give 3 seconds.
      if (utime && stime && ticks > 0) figures.cpu_seconds = (*utime + *stime) / ticks;
      if (vsize) figures.virtual_bytes = *vsize;
      if (rss && page > 0) figures.resident_bytes = *rss * page;
      // The kernel gives the start time in ticks since boot, so the boot time is added to get
      // seconds since the epoch.
      if (auto boot = BootTime(); boot && start && ticks > 0)
        figures.start_time_seconds = *boot + *start / ticks;
    }
  }
  figures.open_fds = OpenDescriptors();
  figures.max_fds = SoftLimit(RLIMIT_NOFILE);
  figures.max_virtual_bytes = SoftLimit(RLIMIT_AS);
  return figures;
}

std::vector<std::string> ProcessCommandLine() {
  std::vector<std::string> args;
  auto text = ReadWholeFile("/proc/self/cmdline");
  if (!text) return args;
  std::size_t start = 0;
  // Each argument ends with a NUL, and stopping at the text's end avoids an extra empty argument
  // after the last one. Empty arguments in between are kept: "a\0\0b\0" gives "a", "" and "b".
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(*text, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace vantor

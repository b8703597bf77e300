/*
 * Checks the CPU limit read from control-group files and the figures reported for the running
 * process. The limit cases write their own cgroup and mountinfo files and hand the paths to
 * CgroupCpuLimit, so the results do not depend on the machine. The process figures come from the
 * real system, so they are checked against lower bounds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/base/procstat.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// A fake /proc and control-group tree under a temporary directory.
class CgroupTree {
 public:
  // The process id keeps test processes running at the same time apart. A tree left behind under
  // the same id is removed first, so old quota files cannot leak into a case.
  CgroupTree() : root_(fs::temp_directory_path() / ("procstat." + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~CgroupTree() { fs::remove_all(root_); }

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  // Parent directories are created first because an ofstream does not make them. The stream is a
  // temporary, so the text is flushed and the file closed when the statement ends, before anything
  // reads it.
  void Write(const std::string& relative, const std::string& text) const {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

 private:
  fs::path root_;
};

struct LimitCase {
  const char* name;
  std::string proc_cgroup;
  std::string mount_root;  // root field of the mountinfo line
  bool v2;
  // Files relative to the hierarchy's mount point.
  std::vector<std::pair<std::string, std::string>> files;
  // Quota divided by period, in CPUs: 50000 over 100000 gives 0.5. Empty means that no limit
  // applies.
  std::optional<double> want;
};

TEST(CgroupCpuLimit, ReadsQuotasOfTheGroupAndItsAncestors) {
  // The smallest limit on the way up to the root wins: 3.0 on /a and 2.0 on /a/b give 2.0. In the
  // container case the mount's root is the group itself, so its cpu.max lies directly at the mount
  // point.
  const LimitCase cases[] = {
      {"v2 quota", "0::/svc\n", "/", true, {{"svc/cpu.max", "50000 100000\n"}}, 0.5},
      {"v2 without quota", "0::/svc\n", "/", true, {{"svc/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 parent limits",
       "0::/a/b\n",
       "/",
       true,
       {{"a/cpu.max", "150000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       1.5},
      {"v2 smaller of two",
       "0::/a/b\n",
       "/",
       true,
       {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 container root", "0::/docker/abc\n", "/docker/abc", true, {{"cpu.max", "25000 100000\n"}}, 0.25},
      {"v1 quota",
       "4:cpu,cpuacct:/job\n",
       "/",
       false,
       {{"job/cpu.cfs_quota_us", "200000\n"}, {"job/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 unlimited",
       "4:cpu,cpuacct:/job\n",
       "/",
       false,
       {{"job/cpu.cfs_quota_us", "-1\n"}, {"job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cpu hierarchy", "4:memory:/job\n", "/", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgroupTree tree;
    std::string mount = tree.Path("cg");
    fs::create_directories(mount);
    tree.Write("proc/cgroup", c.proc_cgroup);
    // After the " - " of a mountinfo line come the file system type, the source and the options;
    // for v1 the options name the controllers of the hierarchy.
    std::string tail = c.v2 ? " - cgroup2 cgroup2 rw\n" : " - cgroup cgroup rw,cpu,cpuacct\n";
    tree.Write("proc/mountinfo", "22 1 0:20 / /proc rw,nosuid - proc proc rw\n30 22 0:26 " + c.mount_root +
                                     " " + mount + " rw,nosuid shared:9" + tail);
    for (const auto& [file, text] : c.files) tree.Write("cg/" + file, text);
    auto got = CgroupCpuLimit(tree.Path("proc/cgroup"), tree.Path("proc/mountinfo"));
    // Stops here on a mismatch, so that want is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(ProcessFigures, AreThoseOfThisProcess) {
  EXPECT_GE(AffinityCpuCount(), 1);
  EXPECT_GT(CpuCapacity(), 0.0);

  // Spin until the process has used 10 ms of CPU; on a loaded machine that can take far
  // longer than 10 ms of wall time, so only a generous wall-clock bound ends the loop.
  auto before = ProcessCpuTime();
  // Volatile keeps the compiler from dropping the loop as having no effect.
  volatile std::uint64_t spin = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ProcessCpuTime() - before < std::chrono::milliseconds(10) &&
         std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  EXPECT_GE(ProcessCpuTime() - before, std::chrono::milliseconds(10)) << "busy work shows as CPU time";

  EXPECT_GT(ReadMemoryFigures().resident, 0u);
}

}  // namespace
}  // namespace vantor

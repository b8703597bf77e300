/*
 * Wraps Linux and C library calls for files, directories, sockets, shared libraries, page memory
 * and randomness. Most functions stand alone and keep no state; the host name and the page size
 * are looked up once and cached. Failing file calls turn errno into an Error through SystemError,
 * while the page and lookup helpers report failure by null, false or nullopt. The three functions
 * that open a file by its exact name share Open, which retries interrupted calls.
 */
#include "lib/base/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lib/base/hexdigit.h"

namespace vantor::platform {
namespace {

// Joins two 32-bit draws into 64 bits and fills the digits from the last to the first, so small
// values keep their leading zeros and the length is always 16.
std::string RandomStandIn() {
  std::random_device device;
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kLowerHexDigits[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

std::string LookUpHostName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // in any case.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return RandomStandIn();
  return std::string(buf);
}

// Takes the error number as an argument because the string work here could itself change errno.
Error SystemError(std::string_view operation, std::string_view path, int error_number) {
  std::string text(operation);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(std::strerror(error_number));
  return Error(std::move(text));
}

Result<FileHandle> Open(const std::string& path, int flags) {
  int fd;
  do {
    // The descriptor is not inherited by programs this process executes. The mode matters only
    // when `flags` contains O_CREAT.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return fd;
}

}  // namespace

const std::string& HostName() {
  // Initialisation of a function's static is thread-safe, so concurrent first callers get the same
  // name even when it is a random one.
  static const std::string name = LookUpHostName();
  return name;
}

int ProcessId() noexcept { return static_cast<int>(::getpid()); }

void SystemRandom(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop then
    // asks for the rest. Any other error leaves it with `filled` marking what is still to be
    // drawn.
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return;
  // Without getrandom (an old kernel or a sandbox that forbids it), the standard
  // library's device still draws from the system.
  try {
    // Constructing or reading the device can throw, and an exception leaving this noexcept
    // function would end the process. `filled` lives outside the try block, so the handler goes on
    // from the first unfilled byte.
    std::random_device device;
    for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
  } catch (...) {
    // No random device at all: the clock's low bits, mixed, are better than zeros.
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (; filled < size; ++filled) {
      x += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      bytes[filled] = static_cast<unsigned char>(z ^ (z >> 27));
    }
  }
}

// Once the threshold is set explicitly, glibc stops adjusting it. Blocks above it normally come
// from mmap, and freeing them unmaps them.
void ReturnLargeBlocksToSystem(std::size_t bytes) noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

std::size_t PageSize() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* ReserveAddressSpace(std::size_t bytes) noexcept {
  // PROT_NONE makes any touch fault until CommitPages opens the pages. MAP_FAILED is not a null
  // pointer, so it is translated for callers that test for null.
  void* start = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return start == MAP_FAILED ? nullptr : start;
}

bool CommitPages(void* start, std::size_t bytes) noexcept {
  return ::mprotect(start, bytes, PROT_READ | PROT_WRITE) == 0;
}

// On a private anonymous mapping MADV_DONTNEED drops the contents at once and keeps the access
// rights, so the next read finds zeros without another CommitPages.
void ReleasePages(void* start, std::size_t bytes) noexcept { ::madvise(start, bytes, MADV_DONTNEED); }

void FreeAddressSpace(void* start, std::size_t bytes) noexcept { ::munmap(start, bytes); }

bool FileExists(const std::string& path) noexcept {
  struct stat info {};
  // lstat does not follow a final symbolic link, so a link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &info) == 0;
}

// Returns early when the directory is there, then tries mkdir on every level, and finally checks
// what stands at `path`. An empty path needs nothing and succeeds.
Error MakeDirectories(const std::string& path) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }
  // Create each level from the top; an existing level is fine.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // The search for a slash starts at index 1, which passes over the root: "/a/b" gives the
    // levels "/a" and "/a/b". At npos substr takes the whole path, and the loop ends after that
    // level.
    std::string level = path.substr(0, end);
    if (!level.empty() && ::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
      return SystemError("mkdir", level, errno);
    }
    if (end == std::string::npos) break;
  }
  // EEXIST was accepted above even if a plain file holds the name, and another process may have
  // made the level meanwhile, so only this check proves a directory is there.
  if (::stat(path.c_str(), &info) != 0) return SystemError("mkdir", path, errno);
  if (!S_ISDIR(info.st_mode)) return SystemError("mkdir", path, ENOTDIR);
  return {};
}

Result<FileHandle> CreateFile(const std::string& path) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
}

Result<FileHandle> OpenForAppend(const std::string& path) { return Open(path, O_WRONLY | O_APPEND); }

Result<FileHandle> OpenForReading(const std::string& path) { return Open(path, O_RDONLY); }

Error RenameFile(const std::string& from, const std::string& to) {
  // rename works within one file system only; across two it fails with EXDEV and nothing is
  // copied.
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from + " " + to, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return {};
}

Error SyncFile(FileHandle file, std::string_view name) {
  if (::fsync(file) != 0) return SystemError("sync", name, errno);
  return {};
}

Error CloseFile(FileHandle file, std::string_view name) {
  // A close interrupted by a signal has still released the descriptor on Linux.
  if (::close(file) != 0 && errno != EINTR) return SystemError("close", name, errno);
  return {};
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SystemError("open", path, errno);
  std::vector<std::string> names;
  int error_number = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because the work on the previous entry may have set it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error_number = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error_number != 0) return SystemError("read", path, error_number);
  return names;
}

// Options are set one by one and the first failure returns at once, leaving those already set in
// place.
Error SetTcpKeepalive(int socket, const TcpKeepalive& keepalive) {
  auto set = [socket](int level, int option, int value) -> Error {
    if (::setsockopt(socket, level, option, &value, sizeof value) == 0) return Error();
    return Error(std::string("setsockopt: ") + std::strerror(errno));
  };
  const bool probes = keepalive.idle.count() > 0 || keepalive.interval.count() > 0 || keepalive.count > 0;
  if (probes) {
    // The other options only tune probing; this one turns it on. A `count` alone therefore starts
    // probes with the system's own idle time and interval.
    if (Error err = set(SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
    if (keepalive.idle.count() > 0)
      if (Error err = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idle.count()))) return err;
    if (keepalive.interval.count() > 0)
      if (Error err = set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.interval.count())))
        return err;
    if (keepalive.count > 0)
      if (Error err = set(IPPROTO_TCP, TCP_KEEPCNT, keepalive.count)) return err;
  }
  // Independent of the probes: it is applied even when keepalive stays off. The kernel takes this
  // value in milliseconds, but the idle time and interval in seconds.
  if (keepalive.user_timeout.count() > 0)
    return set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepalive.user_timeout.count()));
  return Error();
}

Result<LibraryHandle> LoadLibrary(const std::string& name) {
  // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first call.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? std::string(why) : name + " cannot be loaded");
  }
  return library;
}

void* LibrarySymbol(LibraryHandle library, const char* symbol) noexcept { return ::dlsym(library, symbol); }

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<std::string> MakePrivateDirectory(const std::string& parent, std::string_view prefix) {
  std::string path = parent;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(prefix).append("XXXXXX");
  // mkdtemp replaces the six X characters in place, so `path` holds the final name afterwards.
  if (::mkdtemp(path.data()) == nullptr) return SystemError("mkdir", path, errno);
  return path;
}

Error RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return SystemError("remove", path, errno);
  return {};
}

Result<NewFile> CreatePrivateFile(const std::string& dir, std::string_view prefix) {
  NewFile file;
  file.path = dir;
  if (!file.path.empty() && file.path.back() != '/') file.path.push_back('/');
  file.path.append(prefix).append("XXXXXX");
  // mkostemp creates the file exclusively with mode 0600.
  file.handle = ::mkostemp(file.path.data(), O_CLOEXEC);
  if (file.handle < 0) return SystemError("open", file.path, errno);
  return file;
}

// On failure some of `data` may already be in the file, since each round drops what the system
// accepted and goes on with the rest.
Error WriteFile(FileHandle file, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(file, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", name, errno);
    // A write that accepts nothing yet reports no error would make this loop spin, so it counts as
    // an I/O error.
    if (n == 0) return SystemError("write", name, EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::size_t> UnacknowledgedBytes(int socket) noexcept {
  int queued = 0;
  // SIOCOUTQ reports the size of the socket's send queue, where TCP keeps data until it is
  // acknowledged.
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace vantor::platform

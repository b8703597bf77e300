// The small operating-system layer: facts about the machine and the process, the few
// file operations the log files and temporary files need, the socket settings and
// figures of connections, and loading a shared library when first needed, so other
// modules never touch the platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor::platform {

// The machine's host name, determined once on the first call (call it at process
// start). When the name cannot be determined, a random identifier of 16 lower-case
// hexadecimal digits, drawn on that first call, stands in for it. Thread-safe.
const std::string& HostName();

// The id of this process.
int ProcessId() noexcept;

// Fills `size` bytes at `out` from the operating system's random source (the kernel's
// generator, not a seeded sequence). For seeds and identifiers; never blocks once the
// system has started.
void SystemRandom(void* out, std::size_t size) noexcept;

// Makes the memory allocator give blocks of `bytes` or more straight back to the system
// when they are freed, so that the process's memory follows what it holds. (The C
// library's allocator otherwise raises this bound each time such a block is freed, and
// the memory of later large blocks may stay with the process long after.) Call once at
// start-up; does nothing where the allocator has no such setting.
void ReturnLargeBlocksToSystem(std::size_t bytes) noexcept;

// Whole pages of address space, for memory whose pages should cost nothing until they
// are written and go back to the system when released. The size of one page:
std::size_t PageSize() noexcept;

// Reserves `bytes` (whole pages) of address space that cannot be touched yet and counts
// against no memory limit; null when the system refuses.
void* ReserveAddressSpace(std::size_t bytes) noexcept;

// Makes reserved pages readable and writable. They read as zero and take memory only
// once written. False when the system refuses (the memory limit is reached).
bool CommitPages(void* start, std::size_t bytes) noexcept;

// Gives the memory of committed pages back to the system: they stay usable and read as
// zero until written again.
void ReleasePages(void* start, std::size_t bytes) noexcept;

// Gives back a reservation made by ReserveAddressSpace, with every page in it.
void FreeAddressSpace(void* start, std::size_t bytes) noexcept;

// An open file descriptor; -1 when none.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Error texts below read "<operation> <path>: <system's reason>".

// True when `path` exists; any failure to look it up counts as not existing.
bool FileExists(const std::string& path) noexcept;

// Creates the directory `path` with every missing parent (mode 0755 before the umask).
// Succeeds when it already exists as a directory.
Error MakeDirectories(const std::string& path);

// Creates `path` empty (mode 0666 before the umask, truncating an existing file) and
// opens it for appending, write only.
Result<FileHandle> CreateFile(const std::string& path);

// Opens the existing file `path` for appending, write only.
Result<FileHandle> OpenForAppend(const std::string& path);

// Opens `path` for reading.
Result<FileHandle> OpenForReading(const std::string& path);

// Moves `from` to `to`, replacing `to` when it exists.
Error RenameFile(const std::string& from, const std::string& to);

// Deletes the file `path`.
Error RemoveFile(const std::string& path);

// Flushes the file's data to stable storage.
Error SyncFile(FileHandle file, std::string_view name);

// Closes the descriptor; `name` only words the error.
Error CloseFile(FileHandle file, std::string_view name);

// Names of the entries of directory `path` (without "." and "..").
Result<std::vector<std::string>> ListDirectory(const std::string& path);

// How a connected TCP socket notices a peer that has gone without closing: keepalive
// probes after `idle` without traffic, every `interval`, given up after `count`
// unanswered ones; and the connection fails once sent data has waited `user_timeout`
// for its acknowledgement. A zero field leaves that part as the system has it.
struct TcpKeepalive {
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
  int count = 0;
  std::chrono::milliseconds user_timeout{0};
};

// Applies `keepalive` to the connected TCP socket `socket`.
Error SetTcpKeepalive(int socket, const TcpKeepalive& keepalive);

// A shared library loaded into the process; it stays loaded.
using LibraryHandle = void*;

// Loads the shared library `name` as the system's loader finds it, with its symbols
// bound at once and kept to itself. Fails with the loader's reason.
Result<LibraryHandle> LoadLibrary(const std::string& name);

// The address of `symbol` in `library`; null when the library has none.
void* LibrarySymbol(LibraryHandle library, const char* symbol) noexcept;

// The system's directory for temporary files: $TMPDIR when set, else "/tmp".
std::string TemporaryDirectory();

// Creates a new directory in `parent` named `prefix` and six random characters, which
// only this user may enter (mode 0700); returns its path.
Result<std::string> MakePrivateDirectory(const std::string& parent, std::string_view prefix);

// Deletes the empty directory `path`.
Error RemoveDirectory(const std::string& path);

// A file made by CreatePrivateFile: its open descriptor (write only) and its path.
struct NewFile {
  FileHandle handle = kNoFile;
  std::string path;
};

// Creates a new file in `dir` named `prefix` and six random characters, readable and
// writable by this user only (mode 0600), never one that exists already.
Result<NewFile> CreatePrivateFile(const std::string& dir, std::string_view prefix);

// Writes all of `data` at the file's position, retrying short and interrupted writes;
// `name` only words the error.
Error WriteFile(FileHandle file, std::string_view data, std::string_view name);

// The bytes written to a connected TCP socket that its peer has not acknowledged yet
// (unsent, or sent and in flight); nullopt when the system cannot tell.
std::optional<std::size_t> UnacknowledgedBytes(int socket) noexcept;

}  // namespace vantor::platform

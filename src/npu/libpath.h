#pragma once
// Finding and vetting a vendor library (libdcmi.so) and vendor tool paths.
//
// A library is taken from LD_LIBRARY_PATH, else from the dynamic loader's
// cache, and only when the file, the symbolic link that names it (if any)
// and every directory above it are owned by root and writable by neither
// group nor others: whoever can replace the library runs code in the agent.
//
// Everything here is synchronous and may run a child process (the cache
// listing); call it on a vendor-call thread, never on the scheduler.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vigil::npu {

inline constexpr size_t kMaxLibPathLen = 1024;      // LD_LIBRARY_PATH and each candidate
inline constexpr int kMaxCacheLines = 1024;         // cache lines examined
inline constexpr int kMaxParentDirs = 20;           // the walk up from the library
inline constexpr unsigned kForbiddenLibMode = 022;  // group-write, other-write
inline constexpr unsigned kRootUid = 0;

// What the locator reads; the defaults are the host's. Tests replace them.
struct LibLocator {
  // The LD_LIBRARY_PATH text; nullopt reads the process environment.
  std::optional<std::string> ldLibraryPath;
  // The cache listing: ldconfig's output piped into grep with the name.
  std::string ldconfig = "/sbin/ldconfig";
  std::vector<std::string> ldconfigArgs = {"--print-cache"};
  std::string grep = "/bin/grep";
  // Both commands are killed after this long; the source then fails.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  // The walk up the directory chain ends here (or at "/"). Not checked
  // itself unless it is the parent of a checked path.
  std::string walkRoot = "/";
};

// The absolute, symlink-free path of a vetted library file.
core::Result<std::string> GetDriverLibPath(const std::string& libraryName, const LibLocator& loc = {});

// The resolved path when the file is owned by `uid` and none of `mode`'s bits
// is set in its permission bits; a symbolic link naming it must be owned by
// `uid` too.
core::Result<std::string> CheckOwnerAndPermission(const std::string& path, unsigned mode, unsigned uid);

// CheckOwnerAndPermission(path, 022, root) for the file and each directory
// above it, up to walkRoot or "/"; at most 19 parents are checked.
core::Result<std::string> checkAbsPath(const std::string& path, const std::string& walkRoot = "/");

// The absolute form of `path` when neither it nor its nearest existing
// ancestor involves a symbolic link; "" passes unchanged. A path that does
// not exist fails with the system's not-exist error only when no ancestor
// exists (a relative path whose parent is ".").
core::Result<std::string> CheckPath(const std::string& path);

// True when the path itself (not a link target) can be examined.
bool IsLexist(const std::string& path);

// ---- the two sources and their pure pieces, exposed for tests ----

core::Result<std::string> getLibFromEnv(const std::string& libraryName, const std::string& ldLibraryPath,
                                        const std::string& walkRoot);
core::Result<std::string> getLibFromLdCmd(const std::string& libraryName, const LibLocator& loc);

// The library's path from one cache line, or nullopt when the line does not
// name exactly `libraryName`.
std::optional<std::string> parserLibPath(const std::string& line, const std::string& libraryName);

// The first selected line's path out of the cache listing (grep's output):
// "too many items in command stdout" after kMaxCacheLines lines without a
// match, "EOF" at the end of the text; a last line without line feed is not
// examined.
core::Result<std::string> FindLibInListing(const std::string& listing, const std::string& libraryName);

// Lexically cleaned path ("a//b/../c/" -> "a/c", "" -> ".").
std::string CleanPath(const std::string& path);

}  // namespace vigil::npu

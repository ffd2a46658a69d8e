#include "core/startup_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vigil::core {
namespace {

struct Range {
  uintptr_t begin;
  uintptr_t end;
};

uintptr_t PageDown(uintptr_t a, uintptr_t page) { return a & ~(page - 1); }
uintptr_t PageUp(uintptr_t a, uintptr_t page) { return (a + page - 1) & ~(page - 1); }

// The main program's read-only loadable segments, minus its RELRO range
// (relocated at load, so its pages differ from the file's): pages identical
// to the file's.
int CollectMain(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Range>*>(data);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  Range relro{0, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relro = {PageDown(info->dlpi_addr + ph.p_vaddr, page), PageUp(info->dlpi_addr + ph.p_vaddr + ph.p_memsz, page)};
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz != ph.p_memsz) continue;
    Range r{PageDown(info->dlpi_addr + ph.p_vaddr, page), PageDown(info->dlpi_addr + ph.p_vaddr + ph.p_filesz, page)};
    if (r.end <= r.begin) continue;
    // Leave out any page shared with the RELRO range.
    if (relro.end > relro.begin && r.begin < relro.end && relro.begin < r.end) {
      if (r.begin < relro.begin) out->push_back({r.begin, relro.begin});
      if (relro.end < r.end) out->push_back({relro.end, r.end});
      continue;
    }
    out->push_back(r);
  }
  return 1;  // the first entry is the main program: stop there
}

}  // namespace

ReleasedPages ReleaseStartupPages() {
  std::vector<Range> read_only;
  ::dl_iterate_phdr(&CollectMain, &read_only);
  ReleasedPages out;
  for (const Range& r : read_only) {
    void* at = reinterpret_cast<void*>(r.begin);
    const size_t len = r.end - r.begin;
    // No read-ahead when the pages fault back in, then unmap them: they are
    // unchanged file pages, so nothing is lost.
    if (::madvise(at, len, MADV_RANDOM) != 0 || ::madvise(at, len, MADV_DONTNEED) != 0) continue;
    ++out.segments;
    out.bytes += len;
  }
  // Pages that no process maps any more leave the page cache, so the kernel
  // cannot map them back in 64 KiB blocks around the next faults. (A large
  // page-cache folio stays while any of its pages is mapped again, as the
  // page running this code is.)
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return out;
}

}  // namespace vigil::core

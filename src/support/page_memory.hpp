#pragma once

// Large, long-lived working arrays: memory taken in 2 MiB-aligned runs that
// the kernel may back with huge pages. Growing a construction's arrays by
// hundreds of megabytes otherwise costs one page fault per 4 KiB.

#include <cstddef>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace voxtrel {

inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

struct PageMemoryFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

// bytes (a multiple of kHugePageBytes) of uninitialised memory aligned to a
// huge page; with huge set, the kernel is asked to back it with huge pages
// (a hint: ignored where huge pages are off). Throws std::bad_alloc.
inline void* allocate_page_memory(std::size_t bytes, bool huge) {
    void* p = std::aligned_alloc(kHugePageBytes, bytes);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)huge;
#endif
    return p;
}

}  // namespace voxtrel

#pragma once

// The memory budget: before a step that allocates in proportion to the
// mesh, its estimate is compared with what the process can still get, and
// the call ends with MemoryLimit (Python's MemoryError) before the field is
// asked for anything more, naming the step, the estimate and the limit.

#include <cstddef>
#include <string>

namespace voxtrel {

// What the process can still get, in bytes, and which limit says so: the
// least of the memory the system has available (MemAvailable), the room
// left under the process's cgroup limit, and the room left in its address
// space (RLIMIT_AS). Infinite when none can be read.
struct MemoryHeadroom {
    double bytes;
    std::string limit;  // "available memory", "cgroup limit" or "address-space limit (RLIMIT_AS)"
};
MemoryHeadroom memory_headroom();

// Throws MemoryLimit when `bytes` more than memory_headroom() allows would
// be needed by `step` (a phrase such as "splitting 4,096 cells at depth 9").
// Records the step for out-of-memory messages either way.
void require_memory(const std::string& step, double bytes);

// The step last announced on this thread (empty at first): an allocation
// that fails anyway is reported as happening in it.
void set_memory_step(std::string step);
const std::string& memory_step();
void clear_memory_step() noexcept;

// Hands the heap's free pages back to the system where the C library can
// (glibc's malloc_trim). Called when a stage has freed many small blocks:
// they would otherwise stay resident, beside what the next stage allocates.
void return_free_memory() noexcept;

// While one is alive, freed memory stays with the allocator where the
// environment fixed a low trim threshold (MALLOC_TRIM_THRESHOLD_, which Dask
// starts its workers with: 64 KiB): a tile's many short-lived lists then
// reuse their pages instead of handing them back at every free and faulting
// them in again, which made a tile on such a worker take 2.7 times as long.
// When the last one ends, the environment's threshold is set again (the
// next free beyond it hands the heap's top back, as it would have). Elsewhere (no such variable, or another C
// library) it does nothing. Safe to nest and to use on several threads.
class FreedMemoryKept {
public:
    FreedMemoryKept() noexcept;
    ~FreedMemoryKept();
    FreedMemoryKept(const FreedMemoryKept&) = delete;
    FreedMemoryKept& operator=(const FreedMemoryKept&) = delete;

private:
    bool active_ = false;
};

// Asks the system to back [p, p + bytes) with huge pages where whole ones
// fit (a hint; nothing happens where the system does not take it). A
// large buffer then costs one page fault per 2 MB instead of per 4 KB.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;

// "1,234,567": counts in messages.
std::string grouped(unsigned long long n);

// "12.3 GB": sizes in messages.
std::string gigabytes(double bytes);

}  // namespace voxtrel

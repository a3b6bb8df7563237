#include "support/memory.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "support/errors.hpp"

namespace voxtrel {

namespace {

thread_local std::string current_step;

// The number after `key` in a "key: value kB" file such as /proc/meminfo,
// in bytes; negative when absent.
double kilobyte_field(const char* path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream rest(line.substr(key.size()));
        double kb = -1.0;
        rest >> kb;
        return kb * 1024.0;
    }
    return -1.0;
}

// A number from a one-line file ("max" or unreadable: negative).
double number_file(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") return -1.0;
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1.0;
    }
}

// Room under the cgroup memory limit of this process (v2, then v1);
// negative when there is no limit or it cannot be read.
double cgroup_room() {
    std::ifstream cgroup("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroup, line)) {
        if (line.rfind("0::", 0) == 0) {
            const std::string dir = "/sys/fs/cgroup" + line.substr(3);
            const double limit = number_file(dir + "/memory.max");
            const double used = number_file(dir + "/memory.current");
            if (limit > 0.0 && used >= 0.0) return limit - used;
        }
    }
    const double limit = number_file("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    const double used = number_file("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    // v1 reports "no limit" as a huge number.
    if (limit > 0.0 && limit < 1e18 && used >= 0.0) return limit - used;
    return -1.0;
}

}  // namespace

std::string gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

MemoryHeadroom memory_headroom() {
    MemoryHeadroom room{std::numeric_limits<double>::infinity(), "no known limit"};
    const double available = kilobyte_field("/proc/meminfo", "MemAvailable:");
    if (available >= 0.0) room = {available, "available memory"};
    const double cgroup = cgroup_room();
    if (cgroup >= 0.0 && cgroup < room.bytes) room = {cgroup, "cgroup limit"};
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double used = kilobyte_field("/proc/self/status", "VmSize:");
        const double left = static_cast<double>(limit.rlim_cur) - (used >= 0.0 ? used : 0.0);
        if (left < room.bytes) room = {left, "address-space limit (RLIMIT_AS)"};
    }
    if (room.bytes < 0.0) room.bytes = 0.0;
    return room;
}

void require_memory(const std::string& step, double bytes) {
    set_memory_step(step);
    const MemoryHeadroom room = memory_headroom();
    if (!(bytes > room.bytes)) return;
    throw MemoryLimit(step + " needs about " + gigabytes(bytes) + " more memory, but the process can get only " +
                      gigabytes(room.bytes) + " more (" + room.limit + ")");
}

void set_memory_step(std::string step) { current_step = std::move(step); }

const std::string& memory_step() { return current_step; }

void clear_memory_step() noexcept { current_step.clear(); }

std::string grouped(unsigned long long n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

#if defined(__GLIBC__)
namespace {

// The trim threshold the environment fixed (glibc reads it at start-up), or
// -1 when it fixed none or one mallopt cannot take back.
long long environment_trim_threshold() {
    static const long long threshold = [] {
        const char* text = std::getenv("MALLOC_TRIM_THRESHOLD_");
        if (text == nullptr || *text == '\0') return -1LL;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0' || value > static_cast<unsigned long long>(INT_MAX)) return -1LL;
        return static_cast<long long>(value);
    }();
    return threshold;
}

// The mmap threshold in force where the trim threshold was fixed: glibc then
// stops moving it, so it is the environment's MALLOC_MMAP_THRESHOLD_ or the
// default of 128 KiB.
int environment_mmap_threshold() {
    static const int threshold = [] {
        const char* text = std::getenv("MALLOC_MMAP_THRESHOLD_");
        if (text == nullptr || *text == '\0') return 128 * 1024;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // Above 32 MiB glibc refuses it and keeps its own: left alone then.
        if (errno != 0 || *end != '\0' || value > 32ULL * 1024 * 1024) return -1;
        return static_cast<int>(value);
    }();
    return threshold;
}

std::mutex kept_mutex;
int kept_scopes = 0;

}  // namespace
#endif

FreedMemoryKept::FreedMemoryKept() noexcept {
#if defined(__GLIBC__)
    if (environment_trim_threshold() < 0 || environment_mmap_threshold() < 0) return;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_scopes++ == 0) {
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        // Large lists from the heap too, not each a mapping of fresh pages.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    }
    active_ = true;
#endif
}

FreedMemoryKept::~FreedMemoryKept() {
#if defined(__GLIBC__)
    if (!active_) return;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    // The next free beyond the threshold hands the heap's top back, as before.
    if (--kept_scopes == 0) {
        mallopt(M_MMAP_THRESHOLD, environment_mmap_threshold());
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(environment_trim_threshold()));
    }
#endif
}

}  // namespace voxtrel

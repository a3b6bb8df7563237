#pragma once

// Output lists of the parallel stages that are allocated without being
// cleared: their pages are first touched by the workers that fill them, not
// by the calling thread before the loop.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/memory.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Default construction of a trivially copyable element does nothing at all
// (the element is an implicit-lifetime object of the allocated storage, its
// value indeterminate until written), even when the type has default member
// initialisers such as Vector3's; other types are default-initialised.
// Construction from arguments is as usual.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    // A large list is backed by huge pages where the system allows.
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        if (n >= kHugeAdviceBytes / sizeof(T)) advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
            ::new (static_cast<void*>(p)) U;
        }
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// resize(n) allocates and leaves the new elements unwritten: every element
// must be written before it is read.
template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

using VertexList = UninitialisedVector<Vector3>;

}  // namespace voxtrel

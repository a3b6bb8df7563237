#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace voxtrel {

// A growable array kept in fixed chunks of about 2 MiB: growing never moves
// or copies what is stored, and memory is taken a chunk at a time. Elements
// are plain values: a fresh chunk is not initialised, push_back writes each
// element.
template <class T>
class ChunkedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static constexpr unsigned shift_for_chunk() {
        unsigned shift = 0;
        while ((std::size_t{1} << shift) * sizeof(T) < (std::size_t{1} << 21)) ++shift;
        return shift;
    }

public:
    static constexpr unsigned kShift = shift_for_chunk();
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kChunkBytes = kChunk * sizeof(T);

    ChunkedArray() = default;
    ChunkedArray(ChunkedArray&&) noexcept = default;
    ChunkedArray& operator=(ChunkedArray&&) noexcept = default;
    ChunkedArray(const ChunkedArray& other) : size_(other.size_) {
        for (std::size_t c = 0; c < other.chunks_.size(); ++c) {
            add_chunk();
            const std::size_t used = std::min(kChunk, size_ - c * kChunk);
            std::copy(other.chunks_[c].get(), other.chunks_[c].get() + used, chunks_.back().get());
        }
    }
    ChunkedArray& operator=(const ChunkedArray& other) {
        if (this != &other) *this = ChunkedArray(other);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    void push_back(const T& value) {
        if ((size_ >> kShift) == chunks_.size()) add_chunk();
        (*this)[size_++] = value;
    }
    // Grows to n elements without writing the new ones: the caller writes
    // each of them (possibly from several threads, each its own elements).
    void extend_unwritten(std::size_t n) {
        while (chunks_.size() * kChunk < n) add_chunk();
        if (n > size_) size_ = n;
    }
    // Shrinks to n elements (dropping whole chunks past the end), or grows
    // with value-initialised elements.
    void resize(std::size_t n) {
        if (n < size_) {
            size_ = n;
            chunks_.resize((n + kChunk - 1) >> kShift);
            return;
        }
        while (size_ < n) push_back(T{});
    }
    std::size_t memory_bytes() const { return chunks_.size() * kChunkBytes; }

private:
    struct Free {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };
    void add_chunk() { chunks_.emplace_back(static_cast<T*>(::operator new(kChunkBytes))); }

    std::vector<std::unique_ptr<T[], Free>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace voxtrel

/*
 * Passes samples from one producer thread to one consumer thread without a lock. Each side stores
 * just its own 64-bit position and reads the other's, and a position modulo the capacity gives the
 * buffer index. The release store that ends a push or pop pairs with the other side's acquire
 * load, so samples are written before they are seen and read before their slots are reused.
 */
#include "audio/sample_ring.h"

#include <algorithm>

namespace vesk::audio {

SampleRing::SampleRing(std::size_t capacity)
    : capacity_(capacity), data_(std::make_unique<float[]>(std::max<std::size_t>(capacity, 1))) {}

std::size_t SampleRing::size() const {
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // The consumer may advance between the two loads and leave r past w; the clamp then gives 0
    // instead of a huge wrapped count.
    return static_cast<std::size_t>(w - std::min(r, w));
}

std::size_t SampleRing::push(std::span<const float> samples) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t free = capacity_ - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(free, samples.size());
    const std::size_t start = static_cast<std::size_t>(w % capacity_);
    // With capacity 8, w = 14 and r = 10, four samples fit: two go to indexes 6 and 7, the other
    // two to 0 and 1.
    const std::size_t first = std::min(n, capacity_ - start);
    std::copy_n(samples.data(), first, data_.get() + start);
    std::copy_n(samples.data() + first, n - first, data_.get());
    write_.store(w + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::pop(std::span<float> out) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(static_cast<std::size_t>(w - r), out.size());
    const std::size_t start = static_cast<std::size_t>(r % capacity_);
    const std::size_t first = std::min(n, capacity_ - start);
    std::copy_n(data_.get() + start, first, out.data());
    std::copy_n(data_.get(), n - first, out.data() + first);
    read_.store(r + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::discard(std::size_t n) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t k = std::min(static_cast<std::size_t>(w - r), n);
    read_.store(r + k, std::memory_order_release);
    return k;
}

}  // namespace vesk::audio

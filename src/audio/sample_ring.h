#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vesk::audio {

// Single-producer single-consumer ring of samples with a fixed capacity, allocated once. push() is called
// only by the producer, pop()/discard() only by the consumer; size() from either. Positions count every
// sample ever pushed or removed, which lets a consumer discard "everything written before position p".
class SampleRing {
  public:
    explicit SampleRing(std::size_t capacity);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const;

    // Producer: copies as many samples as fit and returns that count.
    std::size_t push(std::span<const float> samples);
    // Consumer: moves up to out.size() samples out and returns the count.
    std::size_t pop(std::span<float> out);
    // Consumer: drops up to n of the oldest samples and returns the count.
    std::size_t discard(std::size_t n);

    std::uint64_t write_position() const { return write_.load(std::memory_order_acquire); }
    std::uint64_t read_position() const { return read_.load(std::memory_order_acquire); }

  private:
    std::size_t capacity_;
    std::unique_ptr<float[]> data_;
    std::atomic<std::uint64_t> write_{0};  // written by the producer only
    std::atomic<std::uint64_t> read_{0};   // written by the consumer only
};

}  // namespace vesk::audio

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnvale {

// One delivered strip: a copy of its pixels and its place in the execution grid.
struct Chunk {
    std::vector<float> data;
    int32_t width = 0;
    int32_t height = 0;
    int32_t y_offset = 0;
};

// Bounded FIFO between a stream's producer and its consumer.
struct ChunkQueue {
    explicit ChunkQueue(int32_t capacity_chunks) : capacity(capacity_chunks) {}

    std::deque<Chunk> chunks;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    // Set when the consumer lets go of its handle: nobody will take chunks any more.
    bool abandoned = false;
    int32_t capacity;
};

// Copies the strip, then waits while the queue is full and not done, and appends it. Throws
// when the stream has been abandoned, so that the execution takes no new strip.
void push_strip_to_queue(ChunkQueue& queue, int32_t width, int32_t rows, const float* data,
                         int32_t y_offset);

// Marks the stream ended and wakes every waiter.
void finish_queue(ChunkQueue& queue);

// Marks the stream abandoned and wakes every waiter; queued chunks are dropped.
void abandon_queue(ChunkQueue& queue);

// Waits for a chunk; nullopt once the queue is done and empty.
std::optional<Chunk> next_chunk(ChunkQueue& queue);

} // namespace tarnvale

/*
 * Passes row strips from a producing worker to a consumer through a bounded queue guarded by one
 * mutex and condition variable. Producers block in push_strip_to_queue while the queue is full,
 * the consumer drains it with next_chunk, finish_queue ends the stream after its last chunk, and
 * abandon_queue drops pending chunks and makes later pushes throw.
 */
#include "engine/chunk_queue.h"

#include <stdexcept>

namespace tarnvale {

void push_strip_to_queue(ChunkQueue& queue, int32_t width, int32_t rows, const float* data,
                         int32_t y_offset) {
    // The worker reuses its buffer for the next strip, and the copy needs no lock.
    std::vector<float> pixels(data, data + static_cast<size_t>(width) * static_cast<size_t>(rows));
    std::unique_lock<std::mutex> lock(queue.mutex);
    // Waits for room under `capacity`, or for the stream to be ended, so a full queue holds its
    // producer back.
    queue.cond.wait(lock, [&] {
        return queue.done || queue.abandoned ||
               static_cast<int64_t>(queue.chunks.size()) < queue.capacity;
    });
    if (queue.abandoned) {
        throw std::runtime_error("Stream abandoned: no consumer takes its chunks.");
    }
    queue.chunks.push_back(Chunk{std::move(pixels), width, rows, y_offset});
    queue.cond.notify_all();
}

void finish_queue(ChunkQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.done = true;
    queue.cond.notify_all();
}

void abandon_queue(ChunkQueue& queue) {
    std::deque<Chunk> dropped;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.abandoned = true;
        // Swapping moves all pending chunks out so the producers woken here find the queue
        // abandoned and throw.
        dropped.swap(queue.chunks);
        queue.cond.notify_all();
    }
    // The chunks are freed outside the lock.
}

std::optional<Chunk> next_chunk(ChunkQueue& queue) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.cond.wait(lock, [&] { return !queue.chunks.empty() || queue.done; });
    // Chunks still queued after finish_queue are all handed out before the end is reported as
    // nullopt.
    if (queue.chunks.empty()) {
        return std::nullopt;
    }
    Chunk chunk = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    // Wakes producers waiting for the room this pop freed.
    queue.cond.notify_all();
    return chunk;
}

} // namespace tarnvale

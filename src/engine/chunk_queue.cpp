#include "engine/chunk_queue.h"

namespace tarnvale {

void push_strip_to_queue(ChunkQueue& queue, int32_t width, int32_t rows, const float* data,
                         int32_t y_offset) {
    // The worker reuses its buffer for the next strip, and the copy needs no lock.
    std::vector<float> pixels(data, data + static_cast<size_t>(width) * static_cast<size_t>(rows));
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.cond.wait(lock, [&] {
        return queue.done || static_cast<int64_t>(queue.chunks.size()) < queue.capacity;
    });
    queue.chunks.push_back(Chunk{std::move(pixels), width, rows, y_offset});
    queue.cond.notify_all();
}

void finish_queue(ChunkQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.done = true;
    queue.cond.notify_all();
}

std::optional<Chunk> next_chunk(ChunkQueue& queue) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.cond.wait(lock, [&] { return !queue.chunks.empty() || queue.done; });
    if (queue.chunks.empty()) {
        return std::nullopt;
    }
    Chunk chunk = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    queue.cond.notify_all();
    return chunk;
}

} // namespace tarnvale

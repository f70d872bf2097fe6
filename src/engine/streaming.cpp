#include <algorithm>
#include <memory>
#include <thread>

#include "chain/chain.h"
#include "engine/chunk_queue.h"

namespace tarnvale {
namespace {

// The producer's failures end the stream like its normal end: the consumer only sees the end.
void run_iter_producer(const Chain& chain, const std::shared_ptr<ChunkQueue>& queue) {
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        abandoned = queue->abandoned;
    }
    if (!abandoned) {
        try {
            chain.execute(nullptr, nullptr, queue, false);
        } catch (...) {
        }
    }
    finish_queue(*queue);
}

} // namespace

std::shared_ptr<ChunkQueue> Chain::iter_begin(int32_t buf_chunks) const {
    // A capacity below 1 would make the first push wait for ever.
    auto queue = std::make_shared<ChunkQueue>(std::max<int32_t>(buf_chunks, 1));
    std::thread([chain = *this, queue] { run_iter_producer(chain, queue); }).detach();
    // The consumer's handle: when its last copy goes, nobody takes chunks any more, so the
    // stream is abandoned and the producer's workers stop waiting. The queue itself lives on
    // while the producer holds it.
    ChunkQueue* raw = queue.get();
    return std::shared_ptr<ChunkQueue>(raw, [owner = std::move(queue)](ChunkQueue*) mutable {
        abandon_queue(*owner);
        owner.reset();
    });
}

} // namespace tarnvale

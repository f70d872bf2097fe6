#include "engine/streaming.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chain/chain.h"
#include "engine/chunk_queue.h"

namespace tarnvale {
namespace {

// The queues of the producers that still run.
struct LiveStreams {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<ChunkQueue>> queues;
};

// Never destroyed: a detached producer may still leave it while static storage goes.
LiveStreams& live_streams() {
    static LiveStreams* const instance = new LiveStreams;
    return *instance;
}

void forget_stream(const std::shared_ptr<ChunkQueue>& queue) {
    LiveStreams& live = live_streams();
    const std::lock_guard<std::mutex> lock(live.mutex);
    live.queues.erase(std::find(live.queues.begin(), live.queues.end(), queue));
    live.ended.notify_all();
}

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
    forget_stream(queue);
}

} // namespace

std::shared_ptr<ChunkQueue> Chain::iter_begin(int32_t buf_chunks) const {
    // A capacity below 1 would make the first push wait for ever.
    auto queue = std::make_shared<ChunkQueue>(std::max<int32_t>(buf_chunks, 1));
    {
        LiveStreams& live = live_streams();
        const std::lock_guard<std::mutex> lock(live.mutex);
        live.queues.push_back(queue);
    }
    try {
        std::thread([chain = *this, queue] { run_iter_producer(chain, queue); }).detach();
    } catch (...) {
        forget_stream(queue);
        throw;
    }
    // The consumer's handle: when its last copy goes, nobody takes chunks any more, so the
    // stream is abandoned and the producer's workers stop waiting. The queue itself lives on
    // while the producer holds it.
    ChunkQueue* raw = queue.get();
    return std::shared_ptr<ChunkQueue>(raw, [owner = std::move(queue)](ChunkQueue*) mutable {
        abandon_queue(*owner);
        owner.reset();
    });
}

void end_streams() {
    LiveStreams& live = live_streams();
    std::unique_lock<std::mutex> lock(live.mutex);
    for (const auto& queue : live.queues) abandon_queue(*queue);
    live.ended.wait(lock, [&] { return live.queues.empty(); });
}

} // namespace tarnvale

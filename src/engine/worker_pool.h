#pragma once

// Process-wide pools of worker contexts, reused while the sizes an execution needs stay the
// same. A pool serves one execution at a time; an execution that finds its pool busy (a
// streaming producer and a call on the Python thread, say) builds private contexts for
// itself instead of waiting, since the waiting thread could be the consumer the producer
// waits for.
//
//     ContextLease lease(pixelwise_pool, key, worker_count,
//                        [&](GpuWorkerContext& c) { init_band_context(c, bytes, n, rows); });
//     GpuWorkerContext& ctx = lease.context(t);

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "engine/worker_context.h"

namespace tarnvale {

template <class Key>
struct WorkerPool {
    std::vector<GpuWorkerContext> contexts;
    std::optional<Key> key; // empty until a build completes, and while one runs
    std::atomic<bool> busy{false};

    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();
};

// Releases every context and empties the list.
void release_contexts(std::vector<GpuWorkerContext>& contexts) noexcept;

// Fills `contexts` with `count` fresh contexts, each passed to init. If init throws, the
// contexts keep what they allocated; the caller releases them.
template <class Init>
void build_contexts(std::vector<GpuWorkerContext>& contexts, int count, Init& init) {
    contexts.clear();
    contexts.resize(static_cast<std::size_t>(count));
    for (GpuWorkerContext& context : contexts) init(context);
}

// Makes the pool's contexts fit `key`: kept when the key matches a complete build of `count`
// contexts, otherwise released and rebuilt. The key is stored only once every context is
// built, so a pool whose build failed is rebuilt by the next execution. Returns true when it
// built the contexts afresh.
template <class Key, class Init>
bool prepare_pool(WorkerPool<Key>& pool, const Key& key, int count, Init& init) {
    if (pool.key && *pool.key == key && !pool.contexts.empty() &&
        pool.contexts.size() == static_cast<std::size_t>(count)) {
        return false;
    }
    pool.key.reset();
    release_contexts(pool.contexts);
    build_contexts(pool.contexts, count, init);
    pool.key = key;
    return true;
}

// The contexts of one execution: the pool's while the execution holds it, else private ones
// released when the lease ends. Released on every path out of the execution's scope.
class ContextLease {
public:
    template <class Key, class Init>
    ContextLease(WorkerPool<Key>& pool, const Key& key, int count, Init&& init) {
        bool expected = false;
        if (pool.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            held_.reset(&pool.busy);
            fresh_ = prepare_pool(pool, key, count, init);
            contexts_ = &pool.contexts;
        } else {
            build_contexts(owned_.list, count, init);
            contexts_ = &owned_.list;
        }
    }
    ContextLease(const ContextLease&) = delete;
    ContextLease& operator=(const ContextLease&) = delete;

    GpuWorkerContext& context(int worker) const {
        return (*contexts_)[static_cast<std::size_t>(worker)];
    }
    int size() const { return static_cast<int>(contexts_->size()); }
    // False when the pool was busy and this execution runs on private contexts.
    bool uses_pool() const { return held_ != nullptr; }
    // True when the contexts were built for this execution, not reused.
    bool fresh() const { return fresh_; }

private:
    struct ClearBusy {
        void operator()(std::atomic<bool>* busy) const noexcept {
            busy->store(false, std::memory_order_release);
        }
    };
    struct OwnedContexts {
        std::vector<GpuWorkerContext> list;
        OwnedContexts() = default;
        OwnedContexts(const OwnedContexts&) = delete;
        OwnedContexts& operator=(const OwnedContexts&) = delete;
        ~OwnedContexts() { release_contexts(list); }
    };

    OwnedContexts owned_;
    std::unique_ptr<std::atomic<bool>, ClearBusy> held_;
    std::vector<GpuWorkerContext>* contexts_ = nullptr;
    bool fresh_ = true;
};

// Static pools are destroyed at exit: their host memory goes with them, their GPU resources
// only where the runtime still accepts frees.
template <class Key>
WorkerPool<Key>::~WorkerPool() {
    if (gpu_release_at_exit_is_safe()) release_contexts(contexts);
}

} // namespace tarnvale

// The emulation's scheduler: one fiber per thread of a block, run on the launching thread
// until each finishes or waits for others, blocks one after another.

#include "emulation/cuda_emulation.h"

#include <ucontext.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/host_float_mode.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
// 1 when built with AddressSanitizer, which must be told of every stack switch between the
// scheduler and a fiber so that it checks the right stack.
#define TARNVALE_EMU_ASAN 1
#else
#define TARNVALE_EMU_ASAN 0
#endif

namespace tarnvale::emu::detail {
namespace {

// Sanitizers and deep device helpers need room; pages are committed only when touched.
constexpr std::size_t fiber_stack_bytes = 256 * 1024;
// Caps the static and dynamic block-shared memory of one block together; geometry_is_accepted also
// refuses a launch asking for more dynamic memory than this.
constexpr std::size_t block_shared_limit = 48 * 1024;
// Mask of all 32 lanes; a lane is bit (linear index % 32) of its warp's mask.
constexpr unsigned full_warp = 0xffffffffu;

// What a parked fiber waits for: the block barrier, a warp exchange, or the block running dry so
// that __activemask can be answered.
enum class Wait { none, barrier, warp, active_mask };

struct Fiber {
    ucontext_t context;
    char* stack = nullptr;
    ThreadPlace place;
    // Index of the thread within the block, x fastest; its lane and warp derive from it.
    unsigned linear = 0;
    // started marks a fiber that has run at least once and so holds frames to unwind; done marks
    // one whose kernel body has returned or unwound.
    bool started = false;
    bool done = false;
    Wait wait = Wait::none;
    // The warp exchange this lane waits in, and its result once the exchange completes.
    WarpKind kind = WarpKind::sync;
    unsigned mask = 0;
    uint64_t value = 0;
    int argument = 0;
    int width = 0;
    uint64_t result = 0;
    // Call site of a pending __activemask; lanes at the same file and line form one active set.
    const char* site_file = nullptr;
    int site_line = 0;
    void* fake_stack = nullptr;
};

// Thrown inside a fiber to unwind it: after a fault of its own, or when the launch gives up.
struct FiberUnwind {};

// One block of a launch. Fibers are shared by every block of the launch and reset per block, while
// shared and dynamic memory are fresh for each Block.
struct Block {
    std::vector<Fiber>* fibers = nullptr;
    unsigned thread_count = 0;
    std::deque<Fiber*> ready;
    // Threads parked at __syncthreads; the last arrival resets it to 0.
    unsigned at_barrier = 0;
    unsigned exited = 0;
    // Static block-shared arrays keyed by their call site, so that all threads of the block that
    // reach one site receive the same storage.
    std::map<const void*, std::unique_ptr<unsigned char[]>> shared;
    std::size_t shared_bytes_used = 0;
    std::unique_ptr<unsigned char[]> dynamic;
    std::size_t dynamic_bytes = 0;
    KernelBody body = nullptr;
    const void* call = nullptr;
    std::string fault; // first fault wins
    // Set once a fault ends the block: every parked fiber then throws FiberUnwind as soon as it is
    // resumed.
    bool cancelling = false;
    // Context and stack bounds of the launching thread, to which each fiber switches back.
    ucontext_t scheduler;
    const void* scheduler_stack = nullptr;
    std::size_t scheduler_stack_size = 0;
    void* scheduler_fake_stack = nullptr;
};

// Set only while a launch runs its block and while a fiber runs; device helpers use them to find
// their block and thread.
thread_local Block* t_block = nullptr;
thread_local Fiber* t_fiber = nullptr;

unsigned lane_of(const Fiber& f) {
    return f.linear % 32;
}
unsigned warp_of(const Fiber& f) {
    return f.linear / 32;
}

// Lanes of a warp that exist in this block (the last warp may be partial).
unsigned warp_lanes(const Block& b, unsigned warp) {
    const unsigned first = warp * 32;
    // The last warp may be partial: with 40 threads, warp 1 starts at 32, has 8 lanes and mask
    // 0xff.
    const unsigned count = b.thread_count - first < 32 ? b.thread_count - first : 32;
    return count == 32 ? full_warp : (1u << count) - 1;
}

Fiber& lane_fiber(Block& b, unsigned warp, unsigned lane) {
    return (*b.fibers)[warp * 32 + lane];
}

std::string place_text(const ThreadPlace& p) {
    char text[96];
    std::snprintf(text, sizeof text, "block (%u,%u,%u) thread (%u,%u,%u)", p.block.x, p.block.y,
                  p.block.z, p.thread.x, p.thread.y, p.thread.z);
    return text;
}

void record_fault(Block& b, const Fiber* at, const std::string& message) {
    // Later faults, often knock-on effects of the first, are dropped.
    if (!b.fault.empty()) return;
    b.fault = message;
    if (at) b.fault += " (" + place_text(at->place) + ")";
}

const char* kind_name(WarpKind kind) {
    switch (kind) {
        case WarpKind::sync: return "__syncwarp";
        case WarpKind::shfl: return "__shfl_sync";
        case WarpKind::shfl_up: return "__shfl_up_sync";
        case WarpKind::shfl_down: return "__shfl_down_sync";
        case WarpKind::shfl_xor: return "__shfl_xor_sync";
        case WarpKind::ballot: return "__ballot_sync";
        case WarpKind::any: return "__any_sync";
        case WarpKind::all: return "__all_sync";
        default: return "__match_any_sync";
    }
}

// ---- switching between the scheduler and fibers -------------------------------------------

void switch_to_scheduler(Fiber& f, bool finished) {
    Block& b = *t_block;
#if TARNVALE_EMU_ASAN
    // A null fake-stack slot tells AddressSanitizer that a finished fiber will not come back, so
    // its fake stack can be discarded.
    __sanitizer_start_switch_fiber(finished ? nullptr : &f.fake_stack, b.scheduler_stack,
                                   b.scheduler_stack_size);
#else
    (void)finished;
#endif
    // Returns only when the scheduler resumes this fiber, which never happens once it has
    // finished.
    swapcontext(&f.context, &b.scheduler);
#if TARNVALE_EMU_ASAN
    __sanitizer_finish_switch_fiber(f.fake_stack, &b.scheduler_stack, &b.scheduler_stack_size);
#endif
}

void resume(Block& b, Fiber& f) {
    // current_fiber depends on this: device helpers called from this fiber find it through t_fiber
    // until it switches back.
    t_fiber = &f;
    f.started = true;
#if TARNVALE_EMU_ASAN
    __sanitizer_start_switch_fiber(&b.scheduler_fake_stack, f.stack, fiber_stack_bytes);
#endif
    // Runs the fiber until it parks or finishes; the first resume enters fiber_main.
    swapcontext(&b.scheduler, &f.context);
#if TARNVALE_EMU_ASAN
    __sanitizer_finish_switch_fiber(b.scheduler_fake_stack, nullptr, nullptr);
#endif
    t_fiber = nullptr;
}

// Parks the calling fiber until another makes it ready; a launch that gives up unwinds it.
void park(Fiber& f) {
    switch_to_scheduler(f, false);
    // The scheduler resumes parked fibers only to cancel them once a fault has ended the block;
    // throwing unwinds the kernel's frames back to fiber_main.
    if (t_block->cancelling) throw FiberUnwind{};
}

void make_ready(Block& b, Fiber& f) {
    // Clearing the wait first keeps resolve_active_masks and the deadlock scan from counting a
    // fiber that is already queued.
    f.wait = Wait::none;
    b.ready.push_back(&f);
}

// ---- warp exchanges ------------------------------------------------------------------------

unsigned arrived_lanes(Block& b, unsigned warp) {
    // Lanes of the warp parked in any warp exchange, not only the one being completed;
    // deadlock_text relies on this to find lanes absent from every exchange.
    unsigned arrived = 0;
    const unsigned lanes = warp_lanes(b, warp);
    for (unsigned lane = 0; lane < 32; ++lane) {
        if ((lanes >> lane & 1u) && lane_fiber(b, warp, lane).wait == Wait::warp) {
            arrived |= 1u << lane;
        }
    }
    return arrived;
}

unsigned exited_lanes(Block& b, unsigned warp) {
    unsigned exited = 0;
    const unsigned lanes = warp_lanes(b, warp);
    for (unsigned lane = 0; lane < 32; ++lane) {
        if ((lanes >> lane & 1u) && lane_fiber(b, warp, lane).done) exited |= 1u << lane;
    }
    return exited;
}

// The lane whose value `reader` receives; -1 when it reads its own.
int source_lane(const Fiber& reader) {
    const int lane = static_cast<int>(lane_of(reader));
    const int width = reader.width;
    // width is already checked as a power of two up to 32. For width 8 and lane 13, base is 8:
    // shfl with argument 3 reads 11, shfl_up 2 reads 11, shfl_down 4 would pass the segment end so
    // it reads 13 itself, and xor 8 reads 5.
    const int base = lane & ~(width - 1);
    switch (reader.kind) {
        case WarpKind::shfl: return base + (reader.argument & (width - 1));
        case WarpKind::shfl_up:
            return lane - base >= reader.argument ? lane - reader.argument : lane;
        case WarpKind::shfl_down:
            return lane - base + reader.argument < width ? lane + reader.argument : lane;
        default: { // shfl_xor: earlier segments may be read, later ones give the own value
            const int source = lane ^ (reader.argument & 31);
            return source < base + width ? source : lane;
        }
    }
}

void complete_exchange(Block& b, unsigned warp, unsigned mask) {
    // The lowest lane of the mask is the reference that every other participant must match in
    // intrinsic, mask and width.
    const Fiber& first = lane_fiber(b, warp, static_cast<unsigned>(__builtin_ctz(mask)));
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(mask >> lane & 1u)) continue;
        const Fiber& f = lane_fiber(b, warp, lane);
        if (f.kind != first.kind || f.mask != first.mask || f.width != first.width) {
            // Raised on the fiber that completes the exchange, which then unwinds; the others stay
            // parked until the block is cancelled.
            fault("lanes %u and %u of warp %u meet in %s (mask 0x%08x) and %s (mask 0x%08x): "
                  "one exchange needs one intrinsic and one mask",
                  lane_of(first), lane, warp, kind_name(first.kind), first.mask, kind_name(f.kind),
                  f.mask);
        }
    }
    uint64_t ballot = 0;
    // Bit lane is set for each participant passing a nonzero value; ballot, any and all are
    // derived from it.
    for (unsigned lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) && lane_fiber(b, warp, lane).value != 0) ballot |= 1u << lane;
    }
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(mask >> lane & 1u)) continue;
        Fiber& f = lane_fiber(b, warp, lane);
        switch (f.kind) {
            case WarpKind::sync: f.result = 0; break;
            case WarpKind::ballot: f.result = ballot; break;
            case WarpKind::any: f.result = ballot != 0; break;
            // True only when every lane in the mask passed a nonzero value.
            case WarpKind::all: f.result = ballot == mask; break;
            case WarpKind::match_any: {
                uint64_t same = 0;
                for (unsigned other = 0; other < 32; ++other) {
                    // Lanes of the mask whose value equals this lane's own, including itself.
                    if ((mask >> other & 1u) && lane_fiber(b, warp, other).value == f.value) {
                        same |= 1u << other;
                    }
                }
                f.result = same;
                break;
            }
            default: {
                const int source = source_lane(f);
                // A shuffle may read only a lane that takes part in the exchange.
                if (!(mask >> source & 1u)) {
                    fault("%s in lane %u of warp %u reads lane %d, which mask 0x%08x leaves out",
                          kind_name(f.kind), lane, warp, source, mask);
                }
                f.result = lane_fiber(b, warp, static_cast<unsigned>(source)).value;
            }
        }
    }
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(mask >> lane & 1u)) continue;
        Fiber& f = lane_fiber(b, warp, lane);
        // The fiber that completes the exchange is still running, so it only stops waiting and
        // carries on; queueing it would resume it a second time.
        if (&f == t_fiber) {
            f.wait = Wait::none;
        } else {
            make_ready(b, f);
        }
    }
}

// A lane that exits while lanes of its warp wait for it in an exchange, or while threads
// wait at a barrier it will never reach.
void check_exit_against_waiters(Block& b, const Fiber& exiting) {
    // Run when a fiber finishes. The first waiting lane whose exchange names the exiting lane gets
    // the fault, since that exchange can never complete.
    const unsigned warp = warp_of(exiting);
    const unsigned bit = 1u << lane_of(exiting);
    char text[200];
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(warp_lanes(b, warp) >> lane & 1u)) continue;
        const Fiber& f = lane_fiber(b, warp, lane);
        if (f.wait == Wait::warp && (f.mask & bit)) {
            std::snprintf(text, sizeof text,
                          "%s with mask 0x%08x names lane %u, which exited without joining it",
                          kind_name(f.kind), f.mask, lane_of(exiting));
            record_fault(b, &f, text);
            return;
        }
    }
    // Any thread at the barrier now waits forever, since the barrier needs every thread of the
    // block.
    if (b.at_barrier > 0) {
        std::snprintf(text, sizeof text,
                      "__syncthreads() not reached by every thread of the block: a thread "
                      "exited while %u of %u waited at it",
                      b.at_barrier, b.thread_count);
        record_fault(b, &exiting, text);
    }
}

// ---- fibers --------------------------------------------------------------------------------

void fiber_main() {
    Block& b = *t_block;
    Fiber& f = *t_fiber;
#if TARNVALE_EMU_ASAN
    // First entry into the fiber: completes the switch begun in resume and records the scheduler's
    // stack bounds for the switch back.
    __sanitizer_finish_switch_fiber(nullptr, &b.scheduler_stack, &b.scheduler_stack_size);
#endif
    try {
        // Kernel arithmetic runs with denormals flushed to zero, as on the device.
        const ScopedFlushToZero flush;
        b.body(b.call);
    } catch (const FiberUnwind&) {
    } catch (const std::exception& e) {
        record_fault(b, &f, std::string("kernel threw: ") + e.what());
    } catch (...) {
        record_fault(b, &f, "kernel threw");
    }
    f.done = true;
    f.wait = Wait::none;
    // sync_threads and warp_exchange read exited and done to refuse waits that could never
    // complete.
    ++b.exited;
    if (!b.cancelling) check_exit_against_waiters(b, f);
    switch_to_scheduler(f, true);
    // uc_link is null, so returning from fiber_main would end the thread; it must leave by
    // switching away.
    std::abort(); // a finished fiber is never resumed
}

// Fiber stacks of one launch: one mapping, a guard page below each stack.
class StackArena {
public:
    explicit StackArena(unsigned count) : count_(count) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Each slot is one guard page followed by the stack: with 4 KiB pages and 256 threads, the
        // stride is 266,240 bytes and the mapping 68,157,440.
        stride_ = fiber_stack_bytes + page_;
        bytes_ = stride_ * count;
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(memory);
        // Stacks grow downward, so overflowing stack i runs into the page that precedes it, which
        // is made inaccessible.
        for (unsigned i = 0; i < count; ++i) mprotect(base_ + i * stride_, page_, PROT_NONE);
    }
    ~StackArena() {
#if TARNVALE_EMU_ASAN
        // Frames left on these stacks keep their poisoning; later mappings here must not
        // inherit it.
        for (unsigned i = 0; i < count_; ++i) {
            __asan_unpoison_memory_region(stack(i), fiber_stack_bytes);
        }
#endif
        munmap(base_, bytes_);
    }
    StackArena(const StackArena&) = delete;
    StackArena& operator=(const StackArena&) = delete;
    char* stack(unsigned i) const {
        // Lowest address of stack i, just above its guard page.
        return base_ + i * stride_ + page_;
    }

private:
    unsigned count_;
    std::size_t page_ = 0;
    std::size_t stride_ = 0;
    std::size_t bytes_ = 0;
    char* base_ = nullptr;
};

// Once nothing can run: who waits for whom, for the fault message.
std::string deadlock_text(Block& b, const Fiber*& at) {
    // A waiter in a warp exchange is reported first, with the lanes its mask names that are not
    // parked in any exchange of the warp.
    for (Fiber& f : *b.fibers) {
        if (f.wait != Wait::warp) continue;
        const unsigned warp = warp_of(f);
        const unsigned missing = f.mask & ~arrived_lanes(b, warp);
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s with mask 0x%08x names lanes 0x%08x of warp %u that are not active "
                      "there (they wait elsewhere)",
                      kind_name(f.kind), f.mask, missing, warp);
        at = &f;
        return text;
    }
    for (Fiber& f : *b.fibers) {
        if (f.wait == Wait::barrier) {
            at = &f;
            return "__syncthreads() not reached by every thread of the block: " +
                   std::to_string(b.at_barrier) + " of " + std::to_string(b.thread_count) +
                   " wait at it";
        }
    }
    // A null position makes record_fault add no thread place to the message.
    at = nullptr;
    return "threads of the block wait for each other";
}

// Lanes that wait in __activemask() once nothing else can run: those at one call site form
// the active set of their warp.
bool resolve_active_masks(Block& b) {
    // Called only once no fiber is ready, so every lane that can still reach an __activemask has
    // done so. Lanes 0-15 at one site and 16-31 at another form two groups, 0x0000ffff and
    // 0xffff0000.
    bool any = false;
    for (Fiber& f : *b.fibers) {
        if (f.wait != Wait::active_mask) continue;
        const unsigned warp = warp_of(f);
        unsigned group = 0;
        for (unsigned lane = 0; lane < 32; ++lane) {
            if (!(warp_lanes(b, warp) >> lane & 1u)) continue;
            const Fiber& g = lane_fiber(b, warp, lane);
            if (g.wait == Wait::active_mask && g.site_line == f.site_line &&
                std::strcmp(g.site_file, f.site_file) == 0) {
                group |= 1u << lane;
            }
        }
        for (unsigned lane = 0; lane < 32; ++lane) {
            if (!(group >> lane & 1u)) continue;
            Fiber& g = lane_fiber(b, warp, lane);
            g.result = group;
            // make_ready clears the wait, so later members of the group are skipped by the outer
            // loop.
            make_ready(b, g);
        }
        any = true;
    }
    return any;
}

void run_block(Block& b) {
    // Fibers start in linear order; a fault raised during an earlier block leaves none queued.
    for (Fiber& f : *b.fibers) {
        if (!b.fault.empty()) break;
        b.ready.push_back(&f);
    }
    for (;;) {
        while (!b.ready.empty() && b.fault.empty()) {
            Fiber* f = b.ready.front();
            b.ready.pop_front();
            resume(b, *f);
        }
        // Ends on a fault or once every thread has exited; otherwise something is still parked.
        if (!b.fault.empty() || b.exited == b.thread_count) break;
        // Woken __activemask callers may let others run again, so the scheduling loop repeats.
        if (resolve_active_masks(b)) continue;
        const Fiber* at = nullptr;
        const std::string text = deadlock_text(b, at);
        // Nothing is ready, no thread is in __activemask, yet some are parked: the block can never
        // finish.
        record_fault(b, at, text);
        break;
    }
    if (b.fault.empty()) return;
    // Unwind every fiber that started and did not finish, so that its frames are destroyed.
    b.cancelling = true;
    b.ready.clear();
    for (Fiber& f : *b.fibers) {
        // Each resume makes the parked fiber throw FiberUnwind from park, so its destructors run
        // and it finishes; fibers never started hold no frames.
        if (f.started && !f.done) resume(b, f);
    }
}

// Apart from the loop that calls it: getcontext returns twice, and locals that change after
// it may not survive that.
__attribute__((noinline)) void make_fiber_context(Fiber& f) {
    // Takes the current context as a template; only stack, link and entry point are replaced.
    getcontext(&f.context);
    f.context.uc_stack.ss_sp = f.stack;
    f.context.uc_stack.ss_size = fiber_stack_bytes;
    f.context.uc_link = nullptr;
    makecontext(&f.context, fiber_main, 0);
}

void start_fibers(Block& b, const StackArena& stacks, const ThreadPlace& block_place) {
    const dim3 dim = block_place.block_dim;
    for (unsigned i = 0; i < b.thread_count; ++i) {
        Fiber& f = (*b.fibers)[i];
        // The fiber vector is reused for every block, so each fiber is reset before its new
        // context is made.
        f = Fiber{};
        f.linear = i;
        f.place = block_place;
        // Thread coordinates from the linear index, x fastest: for block dim (8,4,2), index 45 is
        // thread (5,1,1), since 1×32 + 1×8 + 5 = 45.
        f.place.thread = uint3{i % dim.x, i / dim.x % dim.y, i / (dim.x * dim.y)};
        f.stack = stacks.stack(i);
        make_fiber_context(f);
    }
}

struct BlockScope {
    // Also marks a launch in progress, which run_grid checks to refuse a nested launch; the
    // destructor clears it even when run_block throws.
    explicit BlockScope(Block& b) { t_block = &b; }
    ~BlockScope() { t_block = nullptr; }
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;
};

bool geometry_is_accepted(dim3 grid, dim3 block, std::size_t shared_bytes) {
    // The thread count is taken in 64 bits, so an overflowing product of block dimensions is still
    // refused.
    const uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
    return grid.x >= 1 && grid.x <= max_grid_x && grid.y >= 1 && grid.y <= max_grid_y &&
           grid.z >= 1 && grid.z <= max_grid_y && block.x >= 1 && block.y >= 1 && block.z >= 1 &&
           block.z <= 64 && threads <= max_block_threads && shared_bytes <= block_shared_limit;
}

Fiber& current_fiber(const char* what) {
    // t_fiber is set only while a fiber runs, so host code that calls a device helper is refused
    // with an exception.
    if (!t_fiber) {
        throw std::runtime_error(std::string(what) + " called outside an emulated kernel");
    }
    return *t_fiber;
}

} // namespace

const ThreadPlace& place() {
    return current_fiber("threadIdx, blockIdx, blockDim or gridDim").place;
}

void fault(const char* format, ...) {
    // Messages longer than 511 characters are cut short.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Outside a fiber there is no block to record the fault in, so it becomes an exception at
    // once.
    if (!t_fiber) throw std::runtime_error(std::string("device fault: ") + text);
    record_fault(*t_block, t_fiber, text);
    // Ends the faulting thread by unwinding it to fiber_main; the scheduler stops the block after
    // this fiber switches back.
    throw FiberUnwind{};
}

void check_vector_address(const void* address, std::size_t alignment, const char* type) {
    const auto value = reinterpret_cast<uintptr_t>(address);
    // A float4 access at 0x1008 with alignment 16 leaves remainder 8 and faults.
    if (value % alignment != 0) {
        fault("%s load or store at address %p, which is not a multiple of %zu", type, address,
              alignment);
    }
}

void sync_threads() {
    Fiber& f = current_fiber("__syncthreads");
    Block& b = *t_block;
    // A thread that has exited can never arrive, so waiting would never end.
    if (b.exited > 0) {
        fault("__syncthreads() not reached by every thread of the block: %u of %u threads "
              "exited before it",
              b.exited, b.thread_count);
    }
    // The last thread to arrive wakes all the others and keeps running without parking: with 64
    // threads, 63 park and the 64th releases them.
    if (++b.at_barrier == b.thread_count) {
        b.at_barrier = 0;
        for (Fiber& other : *b.fibers) {
            if (other.wait == Wait::barrier) make_ready(b, other);
        }
        return;
    }
    f.wait = Wait::barrier;
    park(f);
}

uint64_t warp_exchange(WarpKind kind, unsigned mask, uint64_t value, int argument, int width) {
    Fiber& f = current_fiber(kind_name(kind));
    Block& b = *t_block;
    const unsigned warp = warp_of(f);
    const unsigned lane = lane_of(f);
    // Checks run before the lane joins, so a faulting call never leaves a half-registered exchange
    // behind.
    if (!(mask >> lane & 1u)) {
        fault("%s with mask 0x%08x does not name the calling lane %u", kind_name(kind), mask, lane);
    }
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
        fault("%s with width %d: the width is a power of two up to 32", kind_name(kind), width);
    }
    const unsigned absent = mask & ~warp_lanes(b, warp);
    if (absent) {
        fault("%s with mask 0x%08x names lanes 0x%08x beyond the block's threads", kind_name(kind),
              mask, absent);
    }
    const unsigned exited = mask & exited_lanes(b, warp);
    if (exited) {
        fault("%s with mask 0x%08x names lanes 0x%08x that have exited", kind_name(kind), mask,
              exited);
    }
    f.kind = kind;
    f.mask = mask;
    f.value = value;
    f.argument = argument;
    f.width = width;
    f.wait = Wait::warp;
    // The calling lane's own wait is set just above, so this is true when it is the last
    // participant of the mask to arrive.
    if ((arrived_lanes(b, warp) & mask) == mask) {
        complete_exchange(b, warp, mask);
    } else {
        park(f);
    }
    // Filled by complete_exchange, run either here or by the last lane to arrive while this one
    // was parked.
    return f.result;
}

unsigned active_mask(const char* file, int line) {
    Fiber& f = current_fiber("__activemask");
    f.site_file = file;
    f.site_line = line;
    f.wait = Wait::active_mask;
    // Always parks; run_block answers only once no fiber can run, so that every lane able to reach
    // this site has arrived.
    park(f);
    return static_cast<unsigned>(f.result);
}

void* block_shared(const void* site, std::size_t bytes, std::size_t alignment) {
    current_fiber("block-shared memory");
    Block& b = *t_block;
    const auto found = b.shared.find(site);
    // Later threads at the same site share the first thread's allocation.
    if (found != b.shared.end()) return found->second.get();
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        fault("block-shared array aligned to %zu bytes: the emulation provides %zu", alignment,
              static_cast<std::size_t>(__STDCPP_DEFAULT_NEW_ALIGNMENT__));
    }
    // Counted before the limit check, which takes static and dynamic bytes together.
    b.shared_bytes_used += bytes;
    if (b.shared_bytes_used + b.dynamic_bytes > block_shared_limit) {
        fault("%zu bytes of block-shared memory (%zu static, %zu dynamic): a block may use %zu",
              b.shared_bytes_used + b.dynamic_bytes, b.shared_bytes_used, b.dynamic_bytes,
              block_shared_limit);
    }
    std::unique_ptr<unsigned char[]> storage(new unsigned char[bytes]);
    // Filled with 0xff bytes rather than zeros, so reading before writing does not see zeros.
    std::memset(storage.get(), 0xff, bytes);
    return b.shared.emplace(site, std::move(storage)).first->second.get();
}

void* dynamic_shared() {
    current_fiber("dynamic block-shared memory");
    // One buffer per block, sized by the launch's dynamic shared byte count.
    return t_block->dynamic.get();
}

void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, KernelBody body, const void* call) {
    if (!geometry_is_accepted(grid, block, shared_bytes)) {
        throw std::runtime_error("CUDA error: invalid configuration argument");
    }
    if (t_block) throw std::runtime_error("emulated launch from inside an emulated kernel");
    const unsigned threads = block.x * block.y * block.z;
    // Stacks and fibers are made once and serve each block of the grid in turn.
    const StackArena stacks(threads);
    std::vector<Fiber> fibers(threads);
    const ScopedFlushToZero flush;
    std::string fault_text;
    // Blocks run one at a time, x fastest, and the grid stops at the first block that faults.
    for (unsigned bz = 0; bz < grid.z && fault_text.empty(); ++bz) {
        for (unsigned by = 0; by < grid.y && fault_text.empty(); ++by) {
            for (unsigned bx = 0; bx < grid.x && fault_text.empty(); ++bx) {
                Block b;
                b.fibers = &fibers;
                b.thread_count = threads;
                b.body = body;
                b.call = call;
                b.dynamic_bytes = shared_bytes;
                // A zero-byte allocation still has an address; any access through it is
                // outside.
                b.dynamic.reset(new unsigned char[shared_bytes]);
                std::memset(b.dynamic.get(), 0xff, shared_bytes);
                start_fibers(b, stacks,
                             ThreadPlace{uint3{0, 0, 0}, uint3{bx, by, bz}, block, grid});
                const BlockScope scope(b);
                run_block(b);
                fault_text = b.fault;
            }
        }
    }
    // The fault is raised only after the block's fibers have been unwound and the scope has
    // cleared t_block.
    if (!fault_text.empty()) throw std::runtime_error("device fault: " + fault_text);
}

} // namespace tarnvale::emu::detail

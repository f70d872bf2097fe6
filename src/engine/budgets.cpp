/*
 * Works out how much host memory and how many worker threads the engine may use. Usable memory is
 * the machine's available physical memory lowered to the least headroom found in the process's
 * cgroup v1 and v2 memory hierarchies, read from /proc/self/cgroup and the limit and usage files.
 * The host budget is fixed from it once by init_host_budget, while safely_available_memory
 * recomputes it on each call.
 */
#include "engine/budgets.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <omp.h>
#include <unistd.h>

namespace tarnvale {
namespace {

namespace fs = std::filesystem;

// A limit file holds a decimal count, or "max" when unlimited.
std::optional<uint64_t> read_count(const fs::path& file) {
    // Only the first whitespace-separated token counts; "max" fails the digit check and so reads
    // as no limit.
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    try {
        // A number too large for uint64 throws out of range and is treated as no limit.
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct LimitFiles {
    const char* limit;
    const char* usage;
};

// The group's folder and its ancestors up to the hierarchy's root. Without a cgroup namespace
// a container sees its host's path for a group mounted at the root, so the root always counts.
std::optional<uint64_t> hierarchy_headroom(const fs::path& root, const std::string& group,
                                           const LimitFiles& files) {
    std::optional<uint64_t> least;
    // For group "/a/b" the loop checks root/a/b, then root/a, then root itself; an empty relative
    // path marks the root and ends the walk.
    fs::path relative = fs::path(group).relative_path();
    while (true) {
        const fs::path folder = root / relative;
        const std::optional<uint64_t> limit = read_count(folder / files.limit);
        if (limit) {
            // A missing usage file counts as zero usage, and usage above the limit gives zero
            // headroom instead of wrapping.
            const uint64_t usage = read_count(folder / files.usage).value_or(0);
            const uint64_t headroom = *limit > usage ? *limit - usage : 0;
            least = least ? std::min(*least, headroom) : headroom;
        }
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return least;
}

bool names_memory_controller(const std::string& controllers) {
    std::stringstream list(controllers);
    std::string name;
    // Matches whole comma-separated names, so "cpu,memory" names the controller but "memory_x"
    // would not.
    while (std::getline(list, name, ',')) {
        if (name == "memory") return true;
    }
    return false;
}

std::optional<uint64_t> least_of(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    // An empty value means no limit, so the other side wins.
    return a ? a : b;
}

uint64_t available_physical_bytes() {
    const int64_t bytes = static_cast<int64_t>(sysconf(_SC_AVPHYS_PAGES)) *
                          static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    // A failing sysconf gives -1, so a non-positive product is reported as no memory.
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

std::string read_text(const char* path) {
    // An unreadable file gives empty text, which yields no cgroup lines and so no limit.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t usable_bytes_times(double fraction) {
    return static_cast<uint64_t>(fraction * static_cast<double>(usable_memory_bytes()));
}

// 0 marks the budget as not yet computed.
std::atomic<uint64_t> g_host_budget{0};

// Fixed while the shared object loads, so the OpenMP setting of that moment counts.
const int32_t g_worker_thread_limit = std::clamp(omp_get_max_threads(), 1, 11);

} // namespace

std::optional<uint64_t> cgroup_memory_headroom(const std::string& self_cgroup,
                                               const std::string& mount) {
    std::optional<uint64_t> least;
    std::stringstream lines(self_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // id:controllers:path, the path itself possibly holding colons.
        const size_t first = line.find(':');
        // Only the first two colons split the line, so a group path holding colons stays whole.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        // A v2 line has id 0 and no controllers, e.g. "0::/user.slice" reads
        // mount/user.slice/memory.max and memory.current.
        if (id == "0" && controllers.empty()) {
            least = least_of(least, hierarchy_headroom(fs::path(mount), group,
                                                       {"memory.max", "memory.current"}));
        } else if (names_memory_controller(controllers)) {
            least = least_of(
                least, hierarchy_headroom(fs::path(mount) / "memory", group,
                                          {"memory.limit_in_bytes", "memory.usage_in_bytes"}));
        }
    }
    return least;
}

uint64_t usable_memory_bytes() {
    const uint64_t physical = available_physical_bytes();
    const std::optional<uint64_t> group =
        cgroup_memory_headroom(read_text("/proc/self/cgroup"), "/sys/fs/cgroup");
    return group ? std::min(physical, *group) : physical;
}

uint64_t host_budget() {
    return g_host_budget.load(std::memory_order_relaxed);
}

void init_host_budget() {
    // Only a zero budget is recomputed, so once set it stays fixed; a computed value of 0 leaves
    // the next call to try again.
    if (g_host_budget.load(std::memory_order_relaxed) == 0) {
        g_host_budget.store(usable_bytes_times(0.55), std::memory_order_relaxed);
    }
}

uint64_t safely_available_memory() {
    return usable_bytes_times(0.75);
}

int32_t worker_thread_limit() {
    return g_worker_thread_limit;
}

} // namespace tarnvale

/*
 * Validates path strings and tests whether two paths name the same file on disk.
 */
#include "chain/path_arguments.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarnvale {

void check_path_argument(const std::string& path) {
    if (path.find('\0') == std::string::npos) return;
    std::string shown;
    // Each NUL is shown as the two characters \0 so the message stays printable. Example: "a",
    // NUL, "b" shows as a\0b.
    for (const char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    throw std::invalid_argument("Path contains a NUL character: " + shown);
}

bool is_same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    // Any filesystem error, such as a path that does not exist, yields false instead of an
    // exception.
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

} // namespace tarnvale

#pragma once

// Checks of the paths that callers hand in.

#include <string>

namespace tarnvale {

// GDAL and the operating system take a path up to its first NUL character, so a path holding
// one would silently name another file. Throws std::invalid_argument naming the path.
void check_path_argument(const std::string& path);

// True when both paths name one existing file: resolved through links and relative parts, so
// "./a.tif", "a.tif" and a hard link to it are one file. Virtual paths never match.
bool is_same_file(const std::string& a, const std::string& b);

} // namespace tarnvale

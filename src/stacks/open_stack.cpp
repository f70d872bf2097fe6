/*
 * Builds a StackChain from a list of raster files: each file's description is loaded in list
 * order, and the stack is accepted only when every scene has scene 0's width and height.
 */
#include "stacks/open_stack.h"

#include <stdexcept>

namespace tarnvale {

std::shared_ptr<StackChain> open_stack(const std::vector<std::string>& files) {
    if (files.empty()) throw std::runtime_error("open_stack: empty file list");
    std::vector<RasterInfo> scenes;
    scenes.reserve(files.size());
    for (const std::string& path : files) scenes.push_back(load_raster_info(path));
    const RasterInfo& first = scenes[0];
    // Scene 0 is the reference, so the check starts at index 1, and the error names the first
    // scene that differs.
    for (size_t i = 1; i < scenes.size(); ++i) {
        if (scenes[i].width != first.width || scenes[i].height != first.height) {
            throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                                     std::to_string(scenes[i].width) + "x" +
                                     std::to_string(scenes[i].height) + ") differs from scene 0 (" +
                                     std::to_string(first.width) + "x" +
                                     std::to_string(first.height) + "). Reproject first.");
        }
    }
    return std::make_shared<StackChain>(files, std::move(scenes));
}

} // namespace tarnvale

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chain/chain.h"

namespace tarnvale {

// Describes every file, then requires every scene to have scene 0's width and height.
std::shared_ptr<StackChain> open_stack(const std::vector<std::string>& files);

} // namespace tarnvale

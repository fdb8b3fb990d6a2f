// The dense real vector every layer passes around.
#pragma once

#include <vector>

namespace velmora {

using Vec = std::vector<double>;

}  // namespace velmora

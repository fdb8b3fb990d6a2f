// Compiled with the include paths of the core: this include must not resolve,
// since the core may not depend on the Python binding.
#include "python/call.hpp"

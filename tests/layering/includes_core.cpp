// Compiled with the include paths of the core, like includes_binding.cpp: the
// core's own headers resolve, so the other probe fails for its include alone.
#include "core/parallel/parallel.hpp"

// The CBLAS interface: Accelerate on Apple platforms, OpenBLAS elsewhere. Include this
// header instead of <cblas.h> so that both builds see the same declarations.
#pragma once

#if defined(TOLVAN_USE_ACCELERATE)
#include <Accelerate/Accelerate.h>
#else
#include <cblas.h>
#endif

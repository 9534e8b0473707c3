#pragma once
// Small stand-in for the parts of the ptypes library this plug-in uses.

#include <cstdint>

namespace pt {

typedef long long large;
typedef unsigned long long ularge;
typedef unsigned int uint;
typedef unsigned char uchar;
typedef intptr_t pintptr;

} // namespace pt

#pragma once
// The device's codec parameter for the host's codec numbers.

#include <cstdint>

// 6 "H.265", 5 "H.264", 4 "MPEG4", any other "MJPEG".
const char* CodecName(int32_t codec);

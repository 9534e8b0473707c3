#pragma once

// The library's own truth type; kept as a real bool so that it mixes with C++ code freely.
typedef bool Boolean;
constexpr Boolean True = true;
constexpr Boolean False = false;

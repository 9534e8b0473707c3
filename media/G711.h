#pragma once

#include <cstdint>

// ITU-T G.711 sample conversions (the encoders agree with the G.191 reference software for every
// 16-bit input). Pure functions; every stream that reaches the host as G.711 is µ-law.

// Signed 16-bit linear sample to an A-law code.
uint8_t LinearToALaw(int32_t sample);
// Signed 16-bit linear sample to a µ-law code.
uint8_t LinearToMuLaw(int32_t sample);
// A-law code to the µ-law code of the same level.
uint8_t ALawToMuLaw(uint8_t aLaw);

// Converts length / 2 machine-order samples, one µ-law byte each; returns length / 2. The
// destination may be the start of the source: output byte i only overwrites input bytes already read.
uint32_t LinearBufferToMuLaw(uint8_t* destination, const int16_t* source, uint32_t lengthInBytes);
// The same with A-law output.
uint32_t LinearBufferToALaw(uint8_t* destination, const int16_t* source, uint32_t lengthInBytes);
// Converts `length` A-law bytes to µ-law; destination and source may be the same buffer.
uint32_t ALawBufferToMuLaw(uint8_t* destination, const uint8_t* source, uint32_t length);

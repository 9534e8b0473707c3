#pragma once
// Small stateless helpers shared by several subsystems: Base64, calendar time, clocks and
// text-to-number conversions that report failure instead of throwing.

#include <cstdint>
#include <ctime>
#include <string>

// Error codes of the Base64 functions.
const int kBase64Ok = 0;
const int kBase64BufferTooSmall = 1;
const int kBase64BadCharacter = 3;

// Decoding flags.
const uint32_t kBase64StopAtForeign = 0x100;    // stop at bytes outside the alphabet (not white space)
const uint32_t kBase64StopAtWhiteSpace = 0x200; // stop also at white space

// Encodes length bytes; with lineLength not 0, a CR LF goes between lines. Returns the encoded
// length (with out null: the length needed; 0 and error 1 when capacity is too small).
uint32_t Base64Encode(const uint8_t* data, uint32_t length, char* out, uint32_t capacity, uint32_t lineLength,
                      int* error);
uint32_t Base64EncodeNoLineBreaks(const uint8_t* data, uint32_t length, char* out, uint32_t capacity);
// Decodes into out, which must hold 3 * ceil(length / 4) bytes. Returns the bytes written;
// on a refused character 0, error 3 and errorPosition at that character.
uint32_t Base64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t flags, const char** errorPosition,
                      int* error);
// With out null returns the size needed; 0 when capacity is smaller than that.
uint32_t Base64DecodeChecked(const char* text, uint32_t length, uint8_t* out, uint32_t capacity);
std::string Base64EncodeToString(const void* data, uint32_t length);
std::string Base64EncodeToString(const std::string& data);
std::string Base64DecodeToString(const char* text, uint32_t length);
std::string Base64DecodeToString(const std::string& text);

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down UTC time; -1 when a field is out of range.
int64_t MakeUtcTime(const struct tm& time);
// month 1-12.
int64_t MakeUtcTimeYmd(int year, int month, int day, int hour, int minute, int second);

// Milliseconds of the monotonic clock, modulo 2^32; compare only through unsigned differences.
uint32_t NowMs();
// True when at least limit ms passed since start.
bool ElapsedMs(uint32_t start, uint32_t limit);
// Milliseconds since mark; mark becomes now.
uint32_t LapMs(uint32_t& mark);

// Decimal (or floating) text to a number. Leading white space and a sign are accepted, anything
// after the number is ignored. False (result unchanged) without digits or out of range.
bool TryConvert(long long& result, const std::string& text);
bool TryConvert(unsigned long long& result, const std::string& text);
bool TryConvert(double& result, const std::string& text);
bool TryConvert(float& result, const std::string& text);
bool TryConvert(long long& result, const char* text);
bool TryConvert(unsigned long long& result, const char* text);
bool TryConvert(double& result, const char* text);
bool TryConvert(float& result, const char* text);

// A decimal integer within +-4294967295, as the low 32 bits (so "4294967295" gives -1);
// out of range: 0 and error ERANGE. No text: 0, error 0.
int32_t ParseDecimalInt(const char* text, int* error = nullptr);

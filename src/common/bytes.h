// Little-endian field access on byte images, in the manner of EncodeFixed32/DecodeFixed32.
// Every on-disk record is a fixed-size byte array; these helpers read and write its fields at their
// offsets so that the bytes nobody interprets survive untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kvn {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A text field of `width` bytes: read up to the first NUL, or the whole width when there is none
// (a damaged field never makes a reader run past its end).
inline std::string get_str(const uint8_t* p, size_t width) {
  const void* nul = std::memchr(p, 0, width);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : width;
  return std::string(reinterpret_cast<const char*>(p), n);
}
// Stores at most width - 1 characters and zero-fills the rest of the field.
inline void set_str(uint8_t* p, size_t width, const std::string& s) {
  size_t n = s.size() < width ? s.size() : width - 1;
  std::memcpy(p, s.data(), n);
  std::memset(p + n, 0, width - n);
}

// Copies a C string into a char buffer of `size`, always terminated.
inline void copy_cstr(char* dst, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace kvn

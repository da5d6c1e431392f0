// The checks of a block: CRC-16/XMODEM and the arithmetic checksum.
//
// Owns: nothing mutable; the derived tables and folding keys are made by the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn {

// CRC-16/XMODEM: polynomial 1021h, initial 0, no reflection, no final XOR.
extern const uint16_t crc_table[256];
inline uint16_t crc_step(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>(((crc << 8) ^ crc_table[crc >> 8]) ^ b);
}
uint16_t crc16(const uint8_t* data, size_t n);  // the check a sender puts after the data
// The arithmetic checksum of the checksum mode: the sum of the data bytes, modulo 256.
uint8_t checksum8(const uint8_t* data, size_t n);

// The ways crc16 can compute the CRC: the table form (any processor), folding 16 bytes a register
// with carry-less multiplication (PCLMUL; the same in the AVX encoding where the processor has
// it), and 32 bytes a register (VPCLMULQDQ with AVX2). crc16
// takes the widest the processor has; crc16_in_form computes it the named way, or returns false
// when the processor lacks it, so that each can be held to the plain CRC.
enum class CrcForm { tables, fold16, fold16_vex, fold32 };
bool crc16_in_form(CrcForm form, const uint8_t* data, size_t n, uint16_t& crc);

}  // namespace kvn

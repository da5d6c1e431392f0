// CRC-16/XMODEM and the checksum of the checksum mode.
#include "transfer/crc.h"

#include "platform/platform.h"

#if defined(__x86_64__)
#include <immintrin.h>
#if defined(__clang__)
#define _Bool bool  // the C library's header gives its inline functions C's own boolean type
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif

namespace kvn {

// CRC-16/XMODEM, polynomial 1021h: the CRC of each byte value shifted in from the top.
const uint16_t crc_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
    0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
    0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
    0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
    0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
    0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
    0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
    0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
    0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
    0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
    0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
    0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
    0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
    0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
    0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
    0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

namespace {

// The table step over data and two zero bytes equals the plain CRC of the data, which sixteen
// tables derived from crc_table compute sixteen bytes at a time. The first is crc_table made
// again from the polynomial: a const array is not a constant expression to every compiler.
struct SliceTables {
  uint16_t t[16][256] = {};
  constexpr SliceTables() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k)
      for (int i = 0; i < 256; ++i) {
        uint16_t prev = t[k - 1][i];
        t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
  }
};
constexpr SliceTables slice;

// The table step from `crc` over data, sixteen bytes at a time.
uint32_t crc16_by_tables(uint32_t crc, const uint8_t* data, size_t n) {
  const auto& t = slice.t;
  while (n >= 16) {
    crc = t[15][(crc >> 8) ^ data[0]] ^ t[14][(crc & 0xFF) ^ data[1]] ^ t[13][data[2]] ^
          t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^
          t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^
          t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]];
    data += 16;
    n -= 16;
  }
  while (n--) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ *data++) & 0xFF]) & 0xFFFF;
  return crc;
}

#if defined(__x86_64__)

// With carry-less multiplication the data folds sixteen bytes onto the next sixteen: read as a
// polynomial with the first byte highest, a piece A standing d bits before the end of the message
// counts as A * x^d, which modulo the polynomial 11021h is A's high half times (x^(d+64) mod P)
// plus its low half times (x^d mod P), a product of under 80 bits. What is left folded (16 bytes)
// has the CRC of the message folded so far; a Barrett reduction gives it, and the table form the
// bytes after it. Several pieces fold side by side so that the multiplications overlap: four
// registers of 16 bytes (64 bytes a step), or where the processor multiplies in 32-byte registers,
// four of those (128 bytes a step; each register's two halves fold alike).
constexpr uint64_t x_power_mod(int d) {
  uint32_t r = 1;
  while (d--) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

// floor(x^64 / P), the Barrett multiplier: 49 bits.
constexpr uint64_t x64_quotient() {
  unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
  uint64_t q = 0;
  for (int bit = 64; bit >= 16; --bit) {
    if (static_cast<uint64_t>(rest >> bit) & 1) {
      rest ^= static_cast<unsigned __int128>(0x11021) << (bit - 16);
      q |= uint64_t{1} << (bit - 16);
    }
  }
  return q;
}

struct FoldKeys {
  uint64_t lo[8] = {}, hi[8] = {};  // for d = 128, 256, ... 1024 bits: x^d mod P and x^(d+64) mod P
  uint64_t x80 = 0, x64 = 0, mu = 0;  // the reduction's: x^80 mod P, x^64 mod P, floor(x^64 / P)
  constexpr FoldKeys() {
    for (int i = 0; i < 8; ++i) {
      lo[i] = x_power_mod(128 * (i + 1));
      hi[i] = x_power_mod(128 * (i + 1) + 64);
    }
    x80 = x_power_mod(80);
    x64 = x_power_mod(64);
    mu = x64_quotient();
  }
};
constexpr FoldKeys fold_keys;

#define KVN_FOLD_TARGET __attribute__((target("pclmul,ssse3")))
#define KVN_VEX_TARGET __attribute__((target("avx,pclmul,ssse3")))
#define KVN_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,ssse3")))

KVN_FOLD_TARGET inline __m128i high_first_order() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

KVN_FOLD_TARGET inline __m128i load_high_first(const uint8_t* at) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), high_first_order());
}

// The key that moves a piece on by 128 * (steps) bits.
KVN_FOLD_TARGET inline __m128i fold_key(int steps) {
  return _mm_set_epi64x(static_cast<long long>(fold_keys.hi[steps - 1]),
                        static_cast<long long>(fold_keys.lo[steps - 1]));
}

KVN_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// x^16 * X mod P for the 128-bit X: its high half moved down by x^80 mod P, what that leaves above
// 64 bits by x^64 mod P, and the 64 bits then divided by Barrett's multiplier.
KVN_FOLD_TARGET inline uint16_t reduce(__m128i x) {
  const __m128i keys = _mm_set_epi64x(static_cast<long long>(fold_keys.x64), static_cast<long long>(fold_keys.x80));
  const __m128i barrett = _mm_set_epi64x(0x11021, static_cast<long long>(fold_keys.mu));
  __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x01), _mm_slli_si128(_mm_move_epi64(x), 2));
  __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(y, keys, 0x11), _mm_move_epi64(y));
  __m128i quotient = _mm_srli_si128(_mm_clmulepi64_si128(_mm_srli_epi64(w, 16), barrett, 0x00), 6);
  __m128i r = _mm_xor_si128(w, _mm_clmulepi64_si128(quotient, barrett, 0x10));
  return static_cast<uint16_t>(_mm_cvtsi128_si32(r));
}

// The folded piece x followed by the last n bytes at p.
KVN_FOLD_TARGET inline uint16_t fold_tail(__m128i x, const uint8_t* p, size_t n) {
  const __m128i by128 = fold_key(1);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, by128), load_high_first(p));
    p += 16;
    n -= 16;
  }
  return static_cast<uint16_t>(crc16_by_tables(reduce(x), p, n));
}

// n >= 64. Compiled twice: as it is, and in the three-operand AVX encoding, where the register
// copies the two-operand instructions need fall away (a third fewer instructions).
KVN_FOLD_TARGET inline __attribute__((always_inline)) uint16_t fold_by_16(const uint8_t* p, size_t n) {
  const auto load = load_high_first;
  __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i by512 = fold_key(4);
  for (const uint8_t* end = p + (n & ~size_t{63}); p != end; p += 64) {
    x0 = _mm_xor_si128(fold(x0, by512), load(p));
    x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
  }
  n &= 63;
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, fold_key(3)), fold(x1, fold_key(2))),
                            _mm_xor_si128(fold(x2, fold_key(1)), x3));
  return fold_tail(x, p, n);
}

KVN_FOLD_TARGET uint16_t crc16_folded(const uint8_t* p, size_t n) { return fold_by_16(p, n); }
KVN_VEX_TARGET uint16_t crc16_folded_vex(const uint8_t* p, size_t n) { return fold_by_16(p, n); }

KVN_WIDE_TARGET inline __m256i wide_key(int steps) {
  return _mm256_broadcastsi128_si256(fold_key(steps));
}

KVN_WIDE_TARGET inline __m256i wide_load(const uint8_t* at, __m256i order) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), order);
}

KVN_WIDE_TARGET inline __m256i wide_fold(__m256i y, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x11), _mm256_clmulepi64_epi128(y, k, 0x00));
}

// n >= 128. Register j holds the pieces 2j and 2j + 1 of each 128 bytes (low half first).
KVN_PER_BLOCK KVN_WIDE_TARGET uint16_t crc16_folded_wide(const uint8_t* p, size_t n) {
  const __m256i order = _mm256_broadcastsi128_si256(high_first_order());
  __m256i y0 = wide_load(p, order), y1 = wide_load(p + 32, order), y2 = wide_load(p + 64, order),
          y3 = wide_load(p + 96, order);
  p += 128;
  n -= 128;
  const __m256i by1024 = wide_key(8);
  for (const uint8_t* end = p + (n & ~size_t{127}); p != end; p += 128) {
    y0 = _mm256_xor_si256(wide_fold(y0, by1024), wide_load(p, order));
    y1 = _mm256_xor_si256(wide_fold(y1, by1024), wide_load(p + 32, order));
    y2 = _mm256_xor_si256(wide_fold(y2, by1024), wide_load(p + 64, order));
    y3 = _mm256_xor_si256(wide_fold(y3, by1024), wide_load(p + 96, order));
  }
  n &= 127;
  const __m256i by512 = wide_key(4);
  y2 = _mm256_xor_si256(y2, wide_fold(y0, by512));
  y3 = _mm256_xor_si256(y3, wide_fold(y1, by512));
  y3 = _mm256_xor_si256(y3, wide_fold(y2, wide_key(2)));
  __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y3), fold_key(1)), _mm256_extracti128_si256(y3, 1));
  return fold_tail(x, p, n);
}

#undef KVN_FOLD_TARGET
#undef KVN_VEX_TARGET
#undef KVN_WIDE_TARGET

// What the C library found of the processor when it loaded (the same identification queries it
// makes for its own string functions), taken from it rather than asked again: each query is an
// exit to the hypervisor in a virtual machine, a few microseconds of every start. Its "active"
// answer for the AVX forms includes the system's saving of the 32-byte registers.
struct FoldSupport {
  bool fold16 = false, fold16_vex = false, fold32 = false;
  // Out of line: the test of the ready answer stays small enough to go inline into every CRC.
  __attribute__((noinline)) FoldSupport() {
    fold16 = CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSSE3);
    fold16_vex = fold16 && CPU_FEATURE_ACTIVE(AVX);
    fold32 = fold16_vex && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(VPCLMULQDQ);
  }
};
inline const FoldSupport& fold_support() {
  static const FoldSupport support;
  return support;
}

#endif

}  // namespace

KVN_PER_BLOCK uint16_t crc16(const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (n >= 64) {
    const FoldSupport& can = fold_support();
    if (n >= 128 && can.fold32) return crc16_folded_wide(data, n);
    if (can.fold16_vex) return crc16_folded_vex(data, n);
    if (can.fold16) return crc16_folded(data, n);
  }
#endif
  return static_cast<uint16_t>(crc16_by_tables(0, data, n));
}

bool crc16_in_form(CrcForm form, const uint8_t* data, size_t n, uint16_t& crc) {
  switch (form) {
    case CrcForm::tables:
      crc = static_cast<uint16_t>(crc16_by_tables(0, data, n));
      return true;
#if defined(__x86_64__)
    case CrcForm::fold16:
      if (!fold_support().fold16) return false;
      crc = n >= 64 ? crc16_folded(data, n) : static_cast<uint16_t>(crc16_by_tables(0, data, n));
      return true;
    case CrcForm::fold16_vex:
      if (!fold_support().fold16_vex) return false;
      crc = n >= 64 ? crc16_folded_vex(data, n) : static_cast<uint16_t>(crc16_by_tables(0, data, n));
      return true;
    case CrcForm::fold32:
      if (!fold_support().fold32) return false;
      crc = n >= 128 ? crc16_folded_wide(data, n) : static_cast<uint16_t>(crc16_by_tables(0, data, n));
      return true;
#endif
    default:
      return false;
  }
}

uint8_t checksum8(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace kvn

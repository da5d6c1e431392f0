// The payload of the transfer benchmarks: `size` bytes that no link or disk can compress, the same
// bytes on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kvn::bench {

inline void write_random_file(const std::string& path, long long size) {
  std::mt19937_64 rng(42);
  std::ofstream f(path, std::ios::binary);
  std::vector<uint64_t> chunk(1 << 14);
  const long long piece = static_cast<long long>(chunk.size() * 8);
  for (long long done = 0; done < size; done += piece) {
    for (auto& v : chunk) v = rng();
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(std::min(piece, size - done)));
  }
}

}  // namespace kvn::bench

#include "random/chacha.h"

namespace rng {

ChaChaState chacha_input(const ChaChaKey &key, std::uint64_t counter, std::uint64_t stream) {
  // "expand 32-byte k" as four little-endian words.
  ChaChaState s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = static_cast<std::uint32_t>(stream);
  s[15] = static_cast<std::uint32_t>(stream >> 32);
  return s;
}

ChaChaKey seed_key_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t multiplier = 6364136223846793005u;
  constexpr std::uint64_t increment = 11634580027462260723u;
  ChaChaKey key;
  std::uint64_t state = seed;
  for (auto &word : key) {
    state = state * multiplier + increment;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rotation = static_cast<int>(state >> 59);
    // The output is appended as four little-endian key bytes, which is the
    // key word itself.
    word = std::rotr(xorshifted, rotation);
  }
  return key;
}

}  // namespace rng

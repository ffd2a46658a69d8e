#pragma once
// Time-ordered identifiers: UUID version 7 (RFC 9562). Bits, from the most
// significant: 48 bits of Unix milliseconds, the version 7, 12 bits that
// order ids made within one millisecond, the variant 10, 62 random bits.
// Ids made by one process sort in the order they were made, also as text.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vigil::core {

using Uuid = std::array<uint8_t, 16>;

// The 36-character lower-case text form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string UuidText(const Uuid& id);

// The layout and ordering logic, apart from the clock and the random source.
class UuidV7Generator {
 public:
  static constexpr size_t kRandomBytes = 10;

  // The next id for the time `unix_ms`, from `random` (fresh random bytes).
  // In a new millisecond the 12 ordering bits start at a random value below
  // 2048; within the same millisecond, or when the clock went back, they
  // count up from the previous id, and past 4095 the id moves on to the next
  // millisecond. So every id is greater than the one before.
  Uuid Next(int64_t unix_ms, std::span<const uint8_t, kRandomBytes> random);

 private:
  int64_t last_ms_ = -1;
  uint16_t seq_ = 0;
};

// A new id as text from the system clock and the kernel's random source;
// empty when the random source gives nothing (before the kernel's pool is
// ready, the call does not wait). Any thread.
std::string GenUUid();

}  // namespace vigil::core

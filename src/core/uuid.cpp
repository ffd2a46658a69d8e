#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/clock.h"

namespace vigil::core {
namespace {

constexpr int64_t kMaxMs = (int64_t{1} << 48) - 1;
constexpr uint16_t kSeqMax = 0x0FFF;

}  // namespace

std::string UuidText(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0F]);
  }
  return out;
}

Uuid UuidV7Generator::Next(int64_t unix_ms, std::span<const uint8_t, kRandomBytes> random) {
  int64_t ms = unix_ms < 0 ? 0 : (unix_ms > kMaxMs ? kMaxMs : unix_ms);
  if (ms > last_ms_) {
    // Starting below 2048 leaves room for at least 2048 more ids in this millisecond.
    seq_ = static_cast<uint16_t>(((random[0] << 8) | random[1]) & 0x07FF);
  } else if (seq_ < kSeqMax) {
    ms = last_ms_;
    ++seq_;
  } else {
    // The counter is spent: borrow the next millisecond rather than repeat or go back.
    ms = last_ms_ < kMaxMs ? last_ms_ + 1 : kMaxMs;
    seq_ = 0;
  }
  last_ms_ = ms;

  Uuid id{};
  for (int i = 0; i < 6; ++i) id[i] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (40 - 8 * i));
  id[6] = static_cast<uint8_t>(0x70 | (seq_ >> 8));
  id[7] = static_cast<uint8_t>(seq_ & 0xFF);
  id[8] = static_cast<uint8_t>(0x80 | (random[2] & 0x3F));
  for (size_t i = 9; i < 16; ++i) id[i] = random[i - 6];
  return id;
}

std::string GenUUid() {
  std::array<uint8_t, UuidV7Generator::kRandomBytes> random;
  size_t got = 0;
  while (got < random.size()) {
    ssize_t n = ::getrandom(random.data() + got, random.size() - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static std::mutex mu;
  static UuidV7Generator gen;
  std::lock_guard lock(mu);
  // The clock is read under the lock, so ids of concurrent callers keep their order.
  return UuidText(gen.Next(UnixMillis(), random));
}

}  // namespace vigil::core

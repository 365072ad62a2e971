/*
 * Builds fixed-width base-62 ids from 20 bytes: a 32-bit count of seconds since kUIDEpoch, high
 * byte first, then 16 random bytes. With the time in the leading bytes and the width constant, ids
 * from later seconds sort after earlier ones as text, until the count wraps.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>

#include <quarndb/util/uid.h>

namespace quarndb::util {

std::string UIDText(const std::array<uint8_t, 20>& bytes) {
  // Long division of the big-endian number by 62, one digit per pass, least significant first.
  std::array<uint8_t, 20> num = bytes;
  std::string out(kUIDLength, '0');
  for (size_t pos = kUIDLength; pos-- > 0;) {
    unsigned rem = 0;
    bool nonzero = false;
    for (uint8_t& b : num) {
      unsigned cur = rem * 256 + b;
      // `rem` is at most 61, so `cur` is at most 61 * 256 + 255 = 15871 and the quotient, 255,
      // fits the byte.
      b = static_cast<uint8_t>(cur / 62);
      rem = cur % 62;
      nonzero |= b != 0;
    }
    out[pos] = kBase62Digits[rem];
    // Once the quotient is zero, the places to the left keep the '0' they were filled with.
    if (!nonzero) break;
  }
  return out;
}

Result<std::string> UID() {
  std::array<uint8_t, 20> bytes{};
  const int64_t unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto ts = static_cast<uint32_t>(static_cast<uint64_t>(unix_now - kUIDEpoch));
  bytes[0] = static_cast<uint8_t>(ts >> 24);
  bytes[1] = static_cast<uint8_t>(ts >> 16);
  bytes[2] = static_cast<uint8_t>(ts >> 8);
  bytes[3] = static_cast<uint8_t>(ts);
  if (RAND_bytes(bytes.data() + 4, 16) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::New(std::string("cannot read the cryptographic random source: ") + buf);
  }
  return UIDText(bytes);
}

}  // namespace quarndb::util

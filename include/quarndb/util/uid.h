/// @file
/// Client and subscription identifiers: 20 bytes (4 bytes of time, 16 random bytes) written as 27
/// base-62 digits. Identifiers made in later seconds sort after earlier ones as plain text.
///
/// Thread-safety: UID may be called from any thread.
#ifndef QUARNDB_UTIL_UID_H_
#define QUARNDB_UTIL_UID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::util {

///@{
/// Seconds since the Unix time 1400000000 (2014-05-13 16:53:20 UTC) are the first 4 bytes.
inline constexpr int64_t kUIDEpoch = 1400000000;
inline constexpr size_t kUIDLength = 27;
///@}

/// The digits of base 62 in ascending order (digits, upper case, lower case), so identifiers
/// written with them sort as plain text in the order of their numbers.
inline constexpr std::string_view kBase62Digits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/// Writes `bytes` (an unsigned big-endian 160-bit number) in base 62, most significant digit
/// first, left-padded with '0' to 27 characters.
std::string UIDText(const std::array<uint8_t, 20>& bytes);

/// A new identifier for the current time. Fails only when the system's cryptographic random
/// source cannot deliver 16 bytes.
[[nodiscard]] Result<std::string> UID();

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_UID_H_

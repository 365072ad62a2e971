#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/internal/base64.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARNDB_BASE64_AVX2 1
#endif

namespace quarndb::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int k = 0; k < 64; ++k)
    t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<signed char>(k);
  return t;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

// The fast loops decode a group of four characters with four lookups ORed together: table k
// holds each character's six bits already shifted to their place in the 24-bit group, and
// kBad (above those 24 bits) for a character outside the alphabet.
constexpr uint32_t kBad = 0xFF000000u;

constexpr std::array<uint32_t, 256> MakeShiftedTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = kDecode[c] < 0 ? kBad : static_cast<uint32_t>(kDecode[c]) << shift;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kD0 = MakeShiftedTable(18);
constexpr std::array<uint32_t, 256> kD1 = MakeShiftedTable(12);
constexpr std::array<uint32_t, 256> kD2 = MakeShiftedTable(6);
constexpr std::array<uint32_t, 256> kD3 = MakeShiftedTable(0);

Error IllegalAt(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes one group at a time and stops at the first fault, naming its offset. The fast path
// below gives up on any fault and comes here, so every error is reported from this one place.
Result<std::string> DecodeChecked(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (i + k >= text.size()) return IllegalAt(text.size());
      const char c = text[i + k];
      const bool last_quad = i + 4 == text.size();
      if (c == '=' && last_quad && k >= 2) {
        // Padding only at the very end: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=') return IllegalAt(i + k);
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return IllegalAt(i + k);
      d[k] = kDecode[static_cast<unsigned char>(c)];
      if (d[k] < 0) return IllegalAt(i + k);
    }
    const unsigned v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

inline uint32_t Group(const unsigned char* in) {
  return kD0[in[0]] | kD1[in[1]] | kD2[in[2]] | kD3[in[3]];
}

inline void PutGroup(uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

// Decodes the whole groups in [in, in + 4 * groups) to out. Returns false when a character is
// outside the alphabet (out then holds garbage). Faults are checked once per block, so the
// loop body has no branch that depends on the data.
bool DecodeGroupsScalar(const unsigned char* in, size_t groups, char* out) {
  constexpr size_t kBlock = 8;
  uint32_t bad = 0;
  size_t g = 0;
  for (; g + kBlock <= groups; g += kBlock) {
    for (size_t k = 0; k < kBlock; ++k) {
      const uint32_t v = Group(in + 4 * (g + k));
      bad |= v;
      PutGroup(v, out + 3 * (g + k));
    }
    if (bad & kBad) return false;
  }
  for (; g < groups; ++g) {
    const uint32_t v = Group(in + 4 * g);
    bad |= v;
    PutGroup(v, out + 3 * g);
  }
  return (bad & kBad) == 0;
}

#ifdef QUARNDB_BASE64_AVX2

// Character classes by high nibble, for the AVX2 check: a byte is in the alphabet exactly when
// kLoBits[low nibble] & kHiBits[high nibble] is zero. Each bit stands for one set of low
// nibbles that are invalid under some high nibbles.
enum : uint8_t {
  kAnyLow = 1,     // high nibble 0, 1 and 8..F: nothing valid
  kNot2BorF = 2,   // high nibble 2: only '+' (2B) and '/' (2F)
  kAboveNine = 4,  // high nibble 3: only digits 30..39
  kZeroLow = 8,    // high nibbles 4 and 6: all but 40 and 60
  kAboveA = 16,    // high nibbles 5 and 7: 50..5A and 70..7A
};

constexpr std::array<uint8_t, 16> MakeHiBits() {
  std::array<uint8_t, 16> t{};
  for (int h = 0; h < 16; ++h) t[h] = kAnyLow;
  t[2] = kNot2BorF;
  t[3] = kAboveNine;
  t[4] = t[6] = kZeroLow;
  t[5] = t[7] = kAboveA;
  return t;
}

constexpr std::array<uint8_t, 16> MakeLoBits() {
  std::array<uint8_t, 16> t{};
  for (int l = 0; l < 16; ++l) {
    t[l] = kAnyLow;
    if (l != 0xB && l != 0xF) t[l] |= kNot2BorF;
    if (l > 9) t[l] |= kAboveNine;
    if (l == 0) t[l] |= kZeroLow;
    if (l > 0xA) t[l] |= kAboveA;
  }
  return t;
}

// What to add to a valid character to get its six bits, indexed by its high nibble, with '/'
// moved to index 1 (it shares high nibble 2 with '+').
constexpr std::array<int8_t, 16> kShift = {0, 16, 19, 4, -65, -65, -71, -71,
                                           0, 0,  0,  0, 0,   0,   0,   0};

constexpr std::array<uint8_t, 16> kHiBits = MakeHiBits();
constexpr std::array<uint8_t, 16> kLoBits = MakeLoBits();

__attribute__((target("avx2"))) inline __m256i Broadcast16(const void* table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(table)));
}

// The AVX2 form of DecodeGroupsScalar: 32 characters to 24 bytes per step. Stops early (with
// everything left to the scalar loop) when fewer than 32 bytes of room remain in out, since
// each step stores 32 bytes.
__attribute__((target("avx2"))) bool DecodeGroupsAVX2(const unsigned char* in, size_t groups,
                                                      char* out, size_t out_room) {
  const __m256i hi_bits = Broadcast16(kHiBits.data());
  const __m256i lo_bits = Broadcast16(kLoBits.data());
  const __m256i shift = Broadcast16(kShift.data());
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Per 32-bit lane [a b c d]: a*64+b and c*64+d, then (a*64+b)*4096 + (c*64+d).
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  // The 24-bit group sits little-endian in each lane; emit its bytes high first, 12 per half.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join_halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  size_t g = 0;
  size_t o = 0;
  for (; g + 8 <= groups && o + 32 <= out_room; g += 8, o += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * g));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i lo = _mm256_and_si256(chars, nibble);
    const __m256i invalid =
        _mm256_and_si256(_mm256_shuffle_epi8(lo_bits, lo), _mm256_shuffle_epi8(hi_bits, hi));
    if (!_mm256_testz_si256(invalid, invalid)) return false;
    const __m256i index = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(chars, slash));
    const __m256i sixes = _mm256_add_epi8(chars, _mm256_shuffle_epi8(shift, index));
    const __m256i pairs = _mm256_maddubs_epi16(sixes, merge_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), join_halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), bytes);
  }
  return DecodeGroupsScalar(in + 4 * g, groups - g, out + o);
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // QUARNDB_BASE64_AVX2

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  return internal::Base64DecodeWith(text, internal::Base64Kernel::kBest);
}

namespace internal {

Result<std::string> Base64DecodeWith(std::string_view text, Base64Kernel kernel) {
  // Anything but whole groups is an error somewhere; let the checked loop say where.
  if (kernel == Base64Kernel::kChecked) return DecodeChecked(text);
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return DecodeChecked(text);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4 - 1;  // all but the last, which may hold padding
  const unsigned char* last = in + 4 * groups;
  int pad = 0;
  if (last[3] == '=') pad = last[2] == '=' ? 2 : 1;
  const uint32_t tail =
      kD0[last[0]] | kD1[last[1]] | (pad == 2 ? 0 : kD2[last[2]]) | (pad >= 1 ? 0 : kD3[last[3]]);
  if (tail & kBad) return DecodeChecked(text);

  std::string out(3 * groups + 3 - pad, '\0');
  bool ok = false;
#ifdef QUARNDB_BASE64_AVX2
  if (kernel == Base64Kernel::kBest && HasAVX2()) {
    ok = DecodeGroupsAVX2(in, groups, out.data(), out.size());
  } else {
    ok = DecodeGroupsScalar(in, groups, out.data());
  }
#else
  (void)kernel;
  ok = DecodeGroupsScalar(in, groups, out.data());
#endif
  if (!ok) return DecodeChecked(text);
  char rest[3];
  PutGroup(tail, rest);
  std::memcpy(out.data() + 3 * groups, rest, 3 - static_cast<size_t>(pad));
  return out;
}

}  // namespace internal
}  // namespace quarndb::util

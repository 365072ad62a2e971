// The block classifiers under JSONTokens and the bit arithmetic that turns their masks into
// token starts.
#include "util/internal/jsontokens.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARNDB_JSON_X86 1
// What the vector kernels need of the processor, checked at run time by HasAVX2/HasAVX512.
#define QUARNDB_AVX2_TARGET "avx2,pclmul,popcnt,bmi"
#define QUARNDB_AVX512_TARGET "avx512f,avx512bw,avx512vbmi2,pclmul,popcnt,bmi"
#endif

namespace quarndb::util::internal {

namespace {

constexpr size_t kBlockSize = 64;

// One bit per byte of a 64-byte block, bit k for byte k.
struct BlockBits {
  uint64_t quote = 0;       // '"'
  uint64_t structural = 0;  // '{' '}' '[' ']' ':' ','
  uint64_t space = 0;       // ' ' '\t' '\n' '\r'
  uint64_t special = 0;     // a control character or a byte beyond ASCII
  uint64_t backslash = 0;   // '\\'
};

// The classes of each byte value, for the portable classifier.
enum : uint8_t { kQuote = 1, kStructural = 2, kSpace = 4, kSpecial = 8, kEscape = 16 };

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c >= 0x80) t[c] |= kSpecial;
  }
  t['\\'] = kEscape;
  t['"'] = kQuote;
  for (unsigned char c : {'{', '}', '[', ']', ':', ','}) t[c] = kStructural;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
  return t;
}();

// Bit k of the result is the parity of bits 0..k of x: set from an opening quote up to, not
// including, its closing quote.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes of a block that a backslash escapes, as far as readers need them: the byte after
// each run of backslashes of odd length, the run counted from the escape the previous block may
// have left open (carry.escaped: its last run was odd, so this block's first byte is escaped).
// The backslashes escaped inside a run are not marked; they change nothing for a reader.
//
// A run that starts at an even bit and has odd length ends on an odd bit, and the other way
// round. Adding a run's first bit to the run carries through it to the bit just past it, so
// adding the starts of the runs that begin on even bits and keeping the sums on odd bits gives
// the bytes after their odd runs; likewise for the runs that begin on odd bits. A sum that
// carries out of the block is an odd run that reaches its end.
inline uint64_t Escaped(uint64_t backslash, JSONTokens::Carry& carry) {
  const uint64_t first = carry.escaped;
  carry.escaped = 0;
  if (backslash == 0) return first;
  constexpr uint64_t kEvenBits = 0x5555555555555555;
  const uint64_t runs = backslash & ~first;  // an escaped first byte starts no escape
  const uint64_t starts = runs & ~(runs << 1);
  const uint64_t after_even_starts = (runs + (starts & kEvenBits)) & ~runs & ~kEvenBits;
  uint64_t odd_sums = 0;
  carry.escaped = __builtin_add_overflow(runs, starts & ~kEvenBits, &odd_sums) ? 1 : 0;
  const uint64_t after_odd_starts = odd_sums & ~runs & kEvenBits;
  return first | after_even_starts | after_odd_starts;
}

// The quotes of a block that delimit strings: those no backslash escapes. Sets `*escaped` to
// the bytes escaped (see Escaped).
inline uint64_t StringQuotes(const BlockBits& b, JSONTokens::Carry& carry, uint64_t* escaped) {
  *escaped = Escaped(b.backslash, carry);
  return b.quote & ~*escaped;
}

// Whether each byte may follow a backslash in a string: " \\ / b f n r t, and u when four hex
// digits follow it (checked apart).
constexpr std::array<bool, 256> kEscapeByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'}) t[c] = true;
  return t;
}();

constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the byte at block[k], which a backslash escapes, makes a valid escape; `block` may be
// read up to `readable` bytes from its start.
inline bool GoodEscape(const char* block, size_t k, size_t readable) {
  const char c = block[k];
  if (c != 'u') return kEscapeByte[static_cast<unsigned char>(c)];
  return k + 4 < readable && IsHexDigit(block[k + 1]) && IsHexDigit(block[k + 2]) &&
         IsHexDigit(block[k + 3]) && IsHexDigit(block[k + 4]);
}

// The backslashes of the escapes in `escapes` (bits of bytes escaped in a string, none at bit
// 0) that the grammar refuses.
[[gnu::noinline]] inline uint64_t BadEscapes(const char* block, size_t readable, uint64_t escapes) {
  uint64_t bad = 0;
  for (; escapes != 0; escapes &= escapes - 1) {
    const auto k = static_cast<size_t>(__builtin_ctzll(escapes));
    if (!GoodEscape(block, k, readable)) bad |= uint64_t{1} << (k - 1);
  }
  return bad;
}

// For a block whose last byte is a backslash that escapes the next block's first byte, inside
// a string: bit 63 when that escape is not valid (or there is no next byte).
[[gnu::noinline]] inline uint64_t NextBlockEscape(const char* block, size_t readable) {
  return readable <= kBlockSize || !GoodEscape(block, kBlockSize, readable) ? uint64_t{1} << 63 : 0;
}

// The backslashes of the escapes in `escapes` that the grammar refuses, from the block's masks
// of the bytes that may follow a backslash on their own (`simple`), of 'u' and of hex digits: a
// \u needs four digits after it. A \u whose digits run past the block is checked byte by byte.
inline uint64_t BadEscapesFromMasks(uint64_t simple, uint64_t u, uint64_t hex, const char* block,
                                    size_t readable, uint64_t escapes) {
  const uint64_t four_digits_after = (hex >> 1) & (hex >> 2) & (hex >> 3) & (hex >> 4);
  const uint64_t bad = escapes & ~simple & ~(u & four_digits_after);
  const uint64_t late = bad & u & (uint64_t{0xF} << 60);
  return ((bad & ~late) >> 1) | (late != 0 ? BadEscapes(block, readable, late) : 0);
}

// The token starts of a block from its masks, given its unescaped quotes, their parity
// (PrefixXor of quote) and the bytes escaped, and the state it leaves for the next block.
// `block` may be read up to `readable` bytes from its start, for the escapes' checks:
// bad_escapes(escapes) gives the backslashes of the escapes among `escapes` that are not valid.
// Inside a string the tokens are its special bytes and the backslashes of escapes that are not
// valid, the escape of the next block's first byte checked here with its backslash. Valid
// escapes start no token: the reader passes them with the string. Without `kCheck` (a text
// known to be valid) there are no tokens inside strings and no escape is looked at.
template <bool kCheck = true, typename BadEscapesFn>
[[gnu::always_inline]] inline uint64_t TokenStarts(const BlockBits& b, uint64_t quote,
                                                   uint64_t quote_parity, uint64_t escaped,
                                                   const char* block, size_t readable,
                                                   JSONTokens::Carry& carry,
                                                   BadEscapesFn bad_escapes) {
  const uint64_t in_string = quote_parity ^ carry.in_string;
  carry.in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
  carry.backslashes |= b.backslash;
  const uint64_t opening_quotes = quote & in_string;
  const uint64_t scalar = ~(in_string | quote | b.structural | b.space);
  const uint64_t scalar_starts = scalar & ~((scalar << 1) | carry.after_scalar);
  carry.after_scalar = scalar >> 63;
  const uint64_t outside = (b.structural & ~in_string) | opening_quotes | scalar_starts;
  if constexpr (!kCheck) return outside;
  uint64_t inside = b.special;
  if ((escaped | carry.escaped) != 0) {
    // Escaped bytes that are not backslashes; one at bit 0 was checked with its backslash.
    const uint64_t escapes = escaped & ~b.backslash & ~uint64_t{1} & in_string;
    if (escapes != 0) inside |= bad_escapes(escapes);
    if ((carry.escaped & (in_string >> 63)) != 0) inside |= NextBlockEscape(block, readable);
  }
  return outside | (inside & in_string);
}

// Writes the offsets of the bits of `tokens` (a block at `offset`) to `out`, one at a time;
// returns the end of what it wrote.
inline uint16_t* Offsets(uint64_t tokens, size_t offset, uint16_t* out) {
  for (; tokens != 0; tokens &= tokens - 1) {
    *out++ = static_cast<uint16_t>(offset + static_cast<size_t>(__builtin_ctzll(tokens)));
  }
  return out;
}

// The block of the text at `at`, or the text's last bytes, shorter than a block, copied into
// `padded` and padded with spaces (which start no token); `*readable` is set to the bytes that
// may be read from its start.
[[gnu::always_inline]] inline const char* WholeBlock(const char* text, size_t size, size_t at,
                                                     char (&padded)[kBlockSize], size_t* readable) {
  *readable = size - at;
  if (*readable >= kBlockSize) return text + at;
  std::memset(padded, ' ', kBlockSize);
  std::memcpy(padded, text + at, size - at);
  *readable = kBlockSize;
  return padded;
}

// The blocks of a find (see WholeBlock), given to `write` for its tokens: write(block,
// readable, offset, carry, out) returns the new end of out.
template <uint16_t* (*write)(const char* block, size_t readable, size_t offset,
                             JSONTokens::Carry& carry, uint16_t* out)>
[[gnu::always_inline]] inline size_t FindBlocks(const char* text, size_t size, size_t base,
                                                size_t blocks, JSONTokens::Carry& carry,
                                                uint16_t* out) {
  uint16_t* o = out;
  for (size_t offset = 0; blocks > 0 && base + offset < size; --blocks, offset += kBlockSize) {
    char padded[kBlockSize];
    size_t readable = 0;
    const char* block = WholeBlock(text, size, base + offset, padded, &readable);
    o = write(block, readable, offset, carry, o);
  }
  return static_cast<size_t>(o - out);
}

inline uint64_t BlockPortable(const char* block, size_t readable, JSONTokens::Carry& carry) {
  BlockBits b;
  for (size_t k = 0; k < kBlockSize; ++k) {
    const uint8_t c = kClass[static_cast<unsigned char>(block[k])];
    const uint64_t bit = uint64_t{1} << k;
    if (c & kQuote) b.quote |= bit;
    if (c & kStructural) b.structural |= bit;
    if (c & kSpace) b.space |= bit;
    if (c & kSpecial) b.special |= bit;
    if (c & kEscape) b.backslash |= bit;
  }
  uint64_t escaped = 0;
  const uint64_t quote = StringQuotes(b, carry, &escaped);
  return TokenStarts(b, quote, PrefixXor(quote), escaped, block, readable, carry,
                     [&](uint64_t escapes) { return BadEscapes(block, readable, escapes); });
}

#ifdef QUARNDB_JSON_X86

// PrefixXor by carry-less multiplication by all ones, in one instruction.
__attribute__((target("pclmul"))) inline uint64_t ClmulPrefixXor(uint64_t x) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The masks of one block that counting brackets needs.
struct BracketBits {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // '{' '['
  uint64_t close = 0;  // '}' ']'
};

// JSONTokens::CloseFn over the blocks from `base` (see WholeBlock), given masks(block). Only a
// block that holds at least as many closing brackets as there are open containers is read
// bracket by bracket.
template <BracketBits (*masks)(const char* block)>
[[gnu::always_inline]] inline size_t CloseBlocks(const char* text, size_t size, size_t base,
                                                 int64_t depth, JSONTokens::Carry& carry) {
  for (size_t at = base; at < size; at += kBlockSize) {
    char padded[kBlockSize];
    size_t readable = 0;
    const BracketBits b = masks(WholeBlock(text, size, at, padded, &readable));
    carry.backslashes |= b.backslash;
    const uint64_t quote = b.quote & ~Escaped(b.backslash, carry);
    const uint64_t in_string = ClmulPrefixXor(quote) ^ carry.in_string;
    carry.in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
    const uint64_t open = b.open & ~in_string;
    const uint64_t close = b.close & ~in_string;
    const int64_t closes = __builtin_popcountll(close);
    if (closes < depth) {
      depth += __builtin_popcountll(open) - closes;
      continue;
    }
    for (uint64_t brackets = open | close; brackets != 0; brackets &= brackets - 1) {
      const uint64_t bit = brackets & -brackets;
      depth += (open & bit) != 0 ? 1 : -1;
      if (depth == 0) return at + static_cast<size_t>(__builtin_ctzll(bit));
    }
  }
  return size;
}

// One 16-byte piece: the four masks of its bytes, shifted into place.
inline void Classify16(__m128i v, unsigned shift, BlockBits& b) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto bits = [&](__m128i m) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << shift;
  };
  // '[' and '{' differ only in bit 0x20, as do ']' and '}'.
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i brackets = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                        _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
  const __m128i structural = _mm_or_si128(brackets, _mm_or_si128(is(':'), is(',')));
  const __m128i space =
      _mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r')));
  // A control character is one that the unsigned minimum with 0x1F leaves unchanged.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  b.quote |= bits(is('"'));
  b.structural |= bits(structural);
  b.space |= bits(space);
  // Bytes beyond ASCII have their top bit set, which is what movemask reads.
  b.special |= bits(_mm_or_si128(control, v));
  b.backslash |= bits(is('\\'));
}

inline uint64_t BlockSSE2(const char* block, size_t readable, JSONTokens::Carry& carry) {
  BlockBits b;
  for (unsigned k = 0; k < kBlockSize; k += 16) {
    Classify16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k)), k, b);
  }
  uint64_t escaped = 0;
  const uint64_t quote = StringQuotes(b, carry, &escaped);
  return TokenStarts(b, quote, PrefixXor(quote), escaped, block, readable, carry,
                     [&](uint64_t escapes) { return BadEscapes(block, readable, escapes); });
}

// The AVX2 and AVX-512 classifiers look each byte up twice, by its low and its high four bits, in
// tables of class flags; a byte is in a class when both lookups hold that class's flag. Characters
// that share a half (',' and '\\' both end in C) get distinct flags so no pair mixes.
enum : uint8_t {
  kComma = 1,       // 0x2C
  kColon = 2,       // 0x3A
  kBracket = 4,     // 0x5B 0x5D 0x7B 0x7D
  kBlank = 8,       // 0x20
  kBreak = 16,      // 0x09 0x0A 0x0D
  kOdd = 32,        // below 0x20 or beyond ASCII
  kBackslash = 64,  // 0x5C
};
constexpr uint8_t kStructuralFlags = kComma | kColon | kBracket;
constexpr uint8_t kSpaceFlags = kBlank | kBreak;
constexpr uint8_t kSpecialFlags = kOdd;

// The two tables, by low and by high half. Each flag's characters are exactly the pairs of the
// halves it is given, which the static_assert below checks against kClass.
struct NibbleFlags {
  uint8_t low[16];
  uint8_t high[16];
};
constexpr NibbleFlags MakeNibbleFlags() {
  NibbleFlags t{};
  const auto give = [&](uint8_t flag, std::initializer_list<unsigned char> chars) {
    for (unsigned char c : chars) {
      t.low[c & 15] |= flag;
      t.high[c >> 4] |= flag;
    }
  };
  give(kComma, {','});
  give(kColon, {':'});
  give(kBracket, {'[', ']', '{', '}'});
  give(kBlank, {' '});
  give(kBreak, {'\t', '\n', '\r'});
  give(kBackslash, {'\\'});
  // Below 0x20 or beyond ASCII: any low half, with a high half of 0, 1 or 8 to F.
  for (int k = 0; k < 16; ++k) {
    t.low[k] |= kOdd;
    if (k < 2 || k >= 8) t.high[k] |= kOdd;
  }
  return t;
}
constexpr NibbleFlags kNibbleFlags = MakeNibbleFlags();

// A second pair of tables, read only for blocks that hold escapes: the bytes that may follow a
// backslash, and the hex digits a \u needs.
enum : uint8_t {
  kEscQuoteSlash = 1,  // 0x22 0x2F
  kEscBackslash = 2,   // 0x5C
  kEscBFN = 4,         // 0x62 0x66 0x6E
  kEscRT = 8,          // 0x72 0x74
  kEscU = 16,          // 0x75
  kDigit = 32,         // 0x30 to 0x39
  kHexLetter = 64,     // 0x41 to 0x46, 0x61 to 0x66
};
constexpr uint8_t kSimpleEscapeFlags = kEscQuoteSlash | kEscBackslash | kEscBFN | kEscRT;
constexpr uint8_t kHexFlags = kDigit | kHexLetter;
constexpr NibbleFlags MakeEscapeNibbleFlags() {
  NibbleFlags t{};
  const auto give = [&](uint8_t flag, std::initializer_list<int> highs,
                        std::initializer_list<int> lows) {
    for (int h : highs) t.high[h] |= flag;
    for (int l : lows) t.low[l] |= flag;
  };
  give(kEscQuoteSlash, {0x2}, {0x2, 0xF});
  give(kEscBackslash, {0x5}, {0xC});
  give(kEscBFN, {0x6}, {0x2, 0x6, 0xE});
  give(kEscRT, {0x7}, {0x2, 0x4});
  give(kEscU, {0x7}, {0x5});
  give(kDigit, {0x3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  give(kHexLetter, {0x4, 0x6}, {1, 2, 3, 4, 5, 6});
  return t;
}
constexpr NibbleFlags kEscapeNibbleFlags = MakeEscapeNibbleFlags();

constexpr bool EscapeNibbleFlagsMatchTheGrammar() {
  for (int c = 0; c < 256; ++c) {
    const uint8_t flags = kEscapeNibbleFlags.low[c & 15] & kEscapeNibbleFlags.high[c >> 4];
    if (((flags & kSimpleEscapeFlags) != 0) != (kEscapeByte[c] && c != 'u') ||
        ((flags & kEscU) != 0) != (c == 'u') ||
        ((flags & kHexFlags) != 0) != IsHexDigit(static_cast<char>(c))) {
      return false;
    }
  }
  return true;
}
static_assert(EscapeNibbleFlagsMatchTheGrammar());

constexpr bool NibbleFlagsMatchClasses() {
  for (int c = 0; c < 256; ++c) {
    const uint8_t flags = kNibbleFlags.low[c & 15] & kNibbleFlags.high[c >> 4];
    const uint8_t cls = kClass[c];
    if (((flags & kStructuralFlags) != 0) != ((cls & kStructural) != 0) ||
        ((flags & kSpaceFlags) != 0) != ((cls & kSpace) != 0) ||
        ((flags & kSpecialFlags) != 0) != ((cls & kSpecial) != 0) ||
        ((flags & kBackslash) != 0) != ((cls & kEscape) != 0)) {
      return false;
    }
  }
  return true;
}
static_assert(NibbleFlagsMatchClasses());

__attribute__((target("avx2"))) inline uint64_t Has32(__m256i flags, uint8_t which,
                                                      unsigned shift) {
  const __m256i none =
      _mm256_cmpeq_epi8(_mm256_and_si256(flags, _mm256_set1_epi8(which)), _mm256_setzero_si256());
  return static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(none))) << shift;
}

// The flags of each byte of `v` in `tables`: its low half's and its high half's, both.
__attribute__((target("avx2"))) inline __m256i Lookup32(__m256i v, const NibbleFlags& tables) {
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.low)));
  const __m256i high_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.high)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(
      _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble)),
      _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

__attribute__((target("avx2"))) inline void Classify32(__m256i v, unsigned shift, BlockBits& b) {
  const __m256i flags = Lookup32(v, kNibbleFlags);
  const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
  b.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(quote))) << shift;
  b.structural |= Has32(flags, kStructuralFlags, shift);
  b.space |= Has32(flags, kSpaceFlags, shift);
  b.special |= Has32(flags, kSpecialFlags, shift);
  b.backslash |= Has32(flags, kBackslash, shift);
}

template <bool kCheck>
__attribute__((target(QUARNDB_AVX2_TARGET))) inline uint64_t BlockAVX2(const char* block,
                                                                       size_t readable,
                                                                       JSONTokens::Carry& carry) {
  BlockBits b;
  Classify32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)), 0, b);
  Classify32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32)), 32, b);
  uint64_t escaped = 0;
  const uint64_t quote = StringQuotes(b, carry, &escaped);
  return TokenStarts<kCheck>(
      b, quote, ClmulPrefixXor(quote), escaped, block, readable,
      carry, [&](uint64_t escapes) __attribute__((target(QUARNDB_AVX2_TARGET))) {
        uint64_t simple = 0, u = 0, hex = 0;
        for (unsigned k = 0; k < kBlockSize; k += 32) {
          const __m256i flags = Lookup32(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k)), kEscapeNibbleFlags);
          simple |= Has32(flags, kSimpleEscapeFlags, k);
          u |= Has32(flags, kEscU, k);
          hex |= Has32(flags, kHexFlags, k);
        }
        return BadEscapesFromMasks(simple, u, hex, block, readable, escapes);
      });
}

// For each byte value, the offsets of its set bits followed by zeros, and how many there are.
struct ByteOffsets {
  alignas(16) uint16_t offsets[256][8];
  uint8_t count[256];
};
constexpr ByteOffsets MakeByteOffsets() {
  ByteOffsets t{};
  for (int byte = 0; byte < 256; ++byte) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1 << bit)) t.offsets[byte][n++] = static_cast<uint16_t>(bit);
    }
    t.count[byte] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr ByteOffsets kByteOffsets = MakeByteOffsets();

// Offsets written eight bits at a time from a table, without a branch: 16 bytes stored for each
// byte of the mask, the pointer moved on by the number of its bits.
inline uint16_t* OffsetsByBytes(uint64_t tokens, size_t offset, uint16_t* out) {
  for (int k = 0; k < 8; ++k, tokens >>= 8, offset += 8) {
    const unsigned byte = static_cast<unsigned>(tokens & 0xFF);
    const __m128i at =
        _mm_add_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(kByteOffsets.offsets[byte])),
                      _mm_set1_epi16(static_cast<int16_t>(offset)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), at);
    out += kByteOffsets.count[byte];
  }
  return out;
}

template <bool kCheck>
__attribute__((target(QUARNDB_AVX2_TARGET))) inline uint16_t* WriteAVX2(
    const char* block, size_t readable, size_t offset, JSONTokens::Carry& carry, uint16_t* out) {
  return OffsetsByBytes(BlockAVX2<kCheck>(block, readable, carry), offset, out);
}

// kCheck: the tokens inside strings too (see TokenStarts).
template <bool kCheck>
__attribute__((target(QUARNDB_AVX2_TARGET))) size_t FindAVX2(const char* text, size_t size,
                                                             size_t base, size_t blocks,
                                                             JSONTokens::Carry& carry,
                                                             uint16_t* out) {
  return FindBlocks<WriteAVX2<kCheck>>(text, size, base, blocks, carry, out);
}

__attribute__((target(QUARNDB_AVX2_TARGET))) inline BracketBits BracketsAVX2(const char* block) {
  BracketBits b;
  for (unsigned k = 0; k < kBlockSize; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k));
    // '[' and ']' are '{' and '}' less 0x20, and no other byte is.
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    const auto bits = [&](__m256i m) __attribute__((target(QUARNDB_AVX2_TARGET))) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m))) << k;
    };
    b.quote |= bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    b.backslash |= bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    b.open |= bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{')));
    b.close |= bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}')));
  }
  return b;
}

__attribute__((target(QUARNDB_AVX2_TARGET))) size_t CloseAVX2(const char* text, size_t size,
                                                              size_t base, int64_t depth,
                                                              JSONTokens::Carry& carry) {
  return CloseBlocks<BracketsAVX2>(text, size, base, depth, carry);
}

inline uint16_t* WriteSSE2(const char* block, size_t readable, size_t offset,
                           JSONTokens::Carry& carry, uint16_t* out) {
  return OffsetsByBytes(BlockSSE2(block, readable, carry), offset, out);
}

size_t FindSSE2(const char* text, size_t size, size_t base, size_t blocks, JSONTokens::Carry& carry,
                uint16_t* out) {
  return FindBlocks<WriteSSE2>(text, size, base, blocks, carry, out);
}

// AVX-512: the AVX2 classifier on a whole block at once, its masks straight from compares, and
// the offsets of the tokens packed by a compress of 32 offsets at a time (VBMI2).

constexpr std::array<uint8_t, 64> Repeat4(const uint8_t (&table)[16]) {
  std::array<uint8_t, 64> out{};
  for (size_t k = 0; k < 64; ++k) out[k] = table[k % 16];
  return out;
}
constexpr std::array<uint8_t, 64> kLowFlags4 = Repeat4(kNibbleFlags.low);
constexpr std::array<uint8_t, 64> kHighFlags4 = Repeat4(kNibbleFlags.high);
constexpr std::array<uint8_t, 64> kEscapeLowFlags4 = Repeat4(kEscapeNibbleFlags.low);
constexpr std::array<uint8_t, 64> kEscapeHighFlags4 = Repeat4(kEscapeNibbleFlags.high);

// The flags of each byte of `v` in a pair of tables repeated in each 16-byte lane (read whole: a
// broadcast trips a false warning of GCC 12).
__attribute__((target(QUARNDB_AVX512_TARGET))) inline __m512i Lookup64(
    __m512i v, const std::array<uint8_t, 64>& low, const std::array<uint8_t, 64>& high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  return _mm512_and_si512(
      _mm512_shuffle_epi8(_mm512_loadu_si512(low.data()), _mm512_and_si512(v, nibble)),
      _mm512_shuffle_epi8(_mm512_loadu_si512(high.data()),
                          _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble)));
}

template <bool kCheck>
__attribute__((target(QUARNDB_AVX512_TARGET))) inline uint16_t* WriteAVX512(
    const char* block, size_t readable, size_t offset, JSONTokens::Carry& carry, uint16_t* out) {
  const __m512i v = _mm512_loadu_si512(block);
  const __m512i flags = Lookup64(v, kLowFlags4, kHighFlags4);
  BlockBits b;
  b.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  b.structural = _mm512_test_epi8_mask(flags, _mm512_set1_epi8(kStructuralFlags));
  b.space = _mm512_test_epi8_mask(flags, _mm512_set1_epi8(kSpaceFlags));
  b.special = _mm512_test_epi8_mask(flags, _mm512_set1_epi8(kSpecialFlags));
  b.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  uint64_t escaped = 0;
  const uint64_t quote = StringQuotes(b, carry, &escaped);
  const uint64_t tokens = TokenStarts<kCheck>(
      b, quote, ClmulPrefixXor(quote), escaped, block, readable,
      carry, [&](uint64_t escapes) __attribute__((target(QUARNDB_AVX512_TARGET))) {
        const __m512i esc = Lookup64(v, kEscapeLowFlags4, kEscapeHighFlags4);
        return BadEscapesFromMasks(_mm512_test_epi8_mask(esc, _mm512_set1_epi8(kSimpleEscapeFlags)),
                                   _mm512_test_epi8_mask(esc, _mm512_set1_epi8(kEscU)),
                                   _mm512_test_epi8_mask(esc, _mm512_set1_epi8(kHexFlags)), block,
                                   readable, escapes);
      });
  // Offsets 0..31 and 32..63 of the block, from the start of the find.
  const __m512i low_offsets =
      _mm512_add_epi16(_mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                        16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                       _mm512_set1_epi16(static_cast<int16_t>(offset)));
  const __m512i high_offsets = _mm512_add_epi16(low_offsets, _mm512_set1_epi16(32));
  const auto low = static_cast<__mmask32>(tokens);
  const auto high = static_cast<__mmask32>(tokens >> 32);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi16(low, low_offsets));
  out += __builtin_popcount(low);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi16(high, high_offsets));
  return out + __builtin_popcount(high);
}

template <bool kCheck>
__attribute__((target(QUARNDB_AVX512_TARGET))) size_t FindAVX512(const char* text, size_t size,
                                                                 size_t base, size_t blocks,
                                                                 JSONTokens::Carry& carry,
                                                                 uint16_t* out) {
  return FindBlocks<WriteAVX512<kCheck>>(text, size, base, blocks, carry, out);
}

__attribute__((target(QUARNDB_AVX512_TARGET))) inline BracketBits BracketsAVX512(
    const char* block) {
  const __m512i v = _mm512_loadu_si512(block);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // see BracketsAVX2
  BracketBits b;
  b.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  b.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  b.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
  b.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  return b;
}

__attribute__((target(QUARNDB_AVX512_TARGET))) size_t CloseAVX512(const char* text, size_t size,
                                                                  size_t base, int64_t depth,
                                                                  JSONTokens::Carry& carry) {
  return CloseBlocks<BracketsAVX512>(text, size, base, depth, carry);
}

bool HasAVX512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") &&
                          __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt") &&
                          __builtin_cpu_supports("bmi");
  return has;
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  return has;
}

#endif  // QUARNDB_JSON_X86

inline uint16_t* WritePortable(const char* block, size_t readable, size_t offset,
                               JSONTokens::Carry& carry, uint16_t* out) {
  return Offsets(BlockPortable(block, readable, carry), offset, out);
}

size_t FindPortable(const char* text, size_t size, size_t base, size_t blocks,
                    JSONTokens::Carry& carry, uint16_t* out) {
  return FindBlocks<WritePortable>(text, size, base, blocks, carry, out);
}

}  // namespace

bool HasBlockKernel(BlockKernel kernel) {
  switch (kernel) {
    case BlockKernel::kPortable:
      return true;
#ifdef QUARNDB_JSON_X86
    case BlockKernel::kBest:
    case BlockKernel::kSSE2:
      return true;
    case BlockKernel::kAVX2:
      return HasAVX2();
    case BlockKernel::kAVX512:
      return HasAVX512();
#endif
    default:
      return false;
  }
}

namespace {

// The offsets of a find as positions: `base` added, widened to 32 bits. With SSE2 eight at a
// time, reading and writing up to seven more than `count` (see kSlack and kWidenSlack).
void Widen(const uint16_t* offsets, size_t count, uint32_t base, uint32_t* out) {
#ifdef QUARNDB_JSON_X86
  const __m128i b = _mm_set1_epi32(static_cast<int>(base));
  const __m128i zero = _mm_setzero_si128();
  for (size_t k = 0; k < count; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_add_epi32(_mm_unpacklo_epi16(v, zero), b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4),
                     _mm_add_epi32(_mm_unpackhi_epi16(v, zero), b));
  }
#else
  for (size_t k = 0; k < count; ++k) out[k] = base + offsets[k];
#endif
}

}  // namespace

JSONTokens::JSONTokens(std::string_view text, BlockKernel kernel, bool known_valid)
    : text_(text.data()),
      size_(text.size()),
      find_(FindPortable),
      end_{static_cast<uint32_t>(text.size()), kRefill} {
#ifdef QUARNDB_JSON_X86
  if (kernel == BlockKernel::kAVX512 || (kernel == BlockKernel::kBest && HasAVX512())) {
    find_ = known_valid ? FindAVX512<false> : FindAVX512<true>;
    close_ = CloseAVX512;
  } else if (kernel == BlockKernel::kAVX2 || (kernel == BlockKernel::kBest && HasAVX2())) {
    find_ = known_valid ? FindAVX2<false> : FindAVX2<true>;
    close_ = CloseAVX2;
  } else if (kernel != BlockKernel::kPortable) {
    find_ = FindSSE2;
  }
#else
  (void)kernel;
  (void)known_valid;
#endif
}

JSONTokens::Cursor JSONTokens::Start(size_t at) {
  saw_backslash_ = SawBackslash();
  carry_ = Carry();
  base_ = at;
  blocks_ = 1;
  return Find();
}

JSONTokens::Closed JSONTokens::CloseInBlocks(int64_t depth) {
  const size_t at = close_(text_, size_, base_, depth, carry_);
  if (at >= size_) {
    base_ = size_;
    return Closed{size_, Cursor{end_}};
  }
  return Closed{at, Start(at + 1)};
}

JSONTokens::Cursor JSONTokens::Find() {
  size_t count = 0;
  size_t at = base_;
  while (count == 0 && base_ < size_) {
    at = base_;
    count = find_(text_, size_, base_, blocks_, carry_, offsets_);
    base_ += blocks_ * kBlock;
    blocks_ = std::min(blocks_ * 2, kMaxBlocks);
  }
  if (count == 0) return Cursor{end_};
  Widen(offsets_, count, static_cast<uint32_t>(at), found_);
  found_[count] = kRefill;
  return Cursor{found_};
}

}  // namespace quarndb::util::internal

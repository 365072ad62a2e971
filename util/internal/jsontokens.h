// Finding the tokens of JSON text 64 bytes at a time. Each block is classified with vector
// compares into bit masks (quotes, structural characters, white space, bytes that need a
// closer look), and bit arithmetic on those masks marks where each token starts. Readers then
// jump from token to token instead of stepping over every byte of every string.
// Internal to util; callers use util/json.h.
#ifndef QUARNDB_UTIL_INTERNAL_JSONTOKENS_H_
#define QUARNDB_UTIL_INTERNAL_JSONTOKENS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/jsonplace.h"
#include <quarndb/util/json.h>

namespace quarndb::util::internal {

// Which block classifier to use; every one marks the same tokens.
enum class BlockKernel {
  kBest,      // the fastest this processor runs
  kAVX512,    // 64 bytes per compare and token positions packed by one instruction; only
              // where the processor has AVX-512 with its byte and word instructions (VBMI2)
  kAVX2,      // 32 bytes per compare; only where the processor has AVX2
  kSSE2,      // 16 bytes per compare; x86-64 only
  kPortable,  // a table lookup per byte, on any processor
};

// Every kernel but kBest, for tests that compare them.
inline constexpr BlockKernel kBlockKernels[] = {BlockKernel::kAVX512, BlockKernel::kAVX2,
                                                BlockKernel::kSSE2, BlockKernel::kPortable};

// Whether this processor runs `kernel`. kBest is a vector kernel or nothing: without one the
// byte-by-byte readers are faster than classifying blocks a byte at a time.
bool HasBlockKernel(BlockKernel kernel = BlockKernel::kBest);

// The tokens of a JSON text from a given position on, in order. A token is where something
// starts that a reader must look at:
//  - a structural character outside strings;
//  - the opening quote of a string;
//  - the first byte of a run of bytes that are neither white space, structural nor quotes
//    (a number or a literal when the text is valid);
//  - inside a string, a byte that a backslash escapes (the byte after a run of backslashes of
//    odd length, unless it is a backslash itself), a control character or a byte beyond ASCII.
// The last kind is what a reader of a string checks where it stands: an escape (the byte
// before the token is a backslash), a UTF-8 sequence, or a fault. Strings end at the first
// quote that no backslash escapes: runs of backslashes are counted across blocks, so escaped
// quotes never end a string. A reader that meets what it cannot check in place may call
// ScanJSONString from the opening quote and then Start at the string's end.
// Nothing is checked here: the reader checks each token it takes.
class JSONTokens {
 public:
  // Where a reader stands: the positions of the tokens found ahead and not yet taken, ended by
  // kRefill. Readers keep it in a local variable, which the compiler holds in a register: one
  // only, so that the walks that take the tokens keep theirs in registers too.
  struct Cursor {
    const uint32_t* next = nullptr;
  };

  // What one block leaves for the next.
  struct Carry {
    uint64_t in_string = 0;     // all ones when the block ended inside a string
    uint64_t after_scalar = 0;  // 1 when the block ended with a scalar byte
    uint64_t escaped = 0;       // 1 when a backslash escapes the next block's first byte
    uint64_t backslashes = 0;   // not 0 once a block held a backslash
  };

  // `known_valid`: the text is known to be valid JSON, and its readers take no token inside a
  // string; the vector kernels then mark none there and look at no escape. The text must be
  // at most kMaxText bytes long.
  JSONTokens(std::string_view text, BlockKernel kernel = BlockKernel::kBest,
             bool known_valid = false);
  JSONTokens(const JSONTokens&) = delete;
  JSONTokens& operator=(const JSONTokens&) = delete;

  // A cursor at `at`, which must lie outside any string, after white space or a token's end.
  // Starting again invalidates every cursor given before.
  Cursor Start(size_t at);

  // Whether a backslash stood anywhere in the blocks classified so far (all those before the
  // tokens given out, and maybe more): while none did, every string read so far is plain text.
  bool SawBackslash() const { return saw_backslash_ || carry_.backslashes != 0; }

  // Tells SawBackslash of a backslash that a reader found in text it checked itself, past
  // what was classified.
  void NoteBackslash() { saw_backslash_ = true; }

  // The longest text tokens are found in: their positions are 32-bit numbers.
  static constexpr size_t kMaxText = UINT32_MAX - 1;

  // The position of the next token, or the size of the text when there is none.
  [[gnu::always_inline]] size_t Next(Cursor& c) {
    uint32_t at = *c.next++;
    if (at == kRefill) [[unlikely]] {
      c = Find();
      at = *c.next++;  // never kRefill: a find gives a token or the end
    }
    return at;
  }

  // Takes tokens up to the bracket that closes the container whose opening bracket was the
  // last token taken, in a text known to be valid, and returns its position (the size of the
  // text when the tokens run out first). Brackets inside strings are no tokens, so counting the
  // brackets among the tokens is enough; the other tokens only pass.
  // A container that outlasts the tokens found already and the next find too is a large one:
  // past that, the vector kernels count the brackets of whole blocks without marking tokens,
  // and tokens are found again after the closing bracket.
  // `c` must stand after a token taken, not after the end.
  [[gnu::always_inline]] size_t Close(Cursor& c) {
    int64_t depth = 1;
    for (int finds = 0;; ++finds) {
      for (uint32_t at; (at = *c.next) != kRefill; ++c.next) {
        depth += kBracketDepth[static_cast<unsigned char>(text_[at])];  // a token: in the text
        if (depth == 0) {
          ++c.next;
          return at;
        }
      }
      if (finds > 0 && close_ != nullptr) {
        const Closed closed = CloseInBlocks(depth);
        c = closed.cursor;
        return closed.at;
      }
      c = Find();
      if (*c.next == size_) return size_;  // the end: no token left
    }
  }

 private:
  // The function a vector kernel counts brackets of whole blocks with: from `base` (where the
  // blocks found so far end, `carry` what they left), the position of the bracket that brings
  // `depth` open containers to none, or `size` when there is none. Brackets in strings are not
  // counted.
  using CloseFn = size_t (*)(const char* text, size_t size, size_t base, int64_t depth,
                             Carry& carry);

  struct Closed {
    size_t at;
    Cursor cursor;
  };
  // Close past the tokens found: the closing bracket and a cursor just after it. Out of line,
  // and the cursor returned by value, so that the readers' cursors stay in registers.
  [[gnu::noinline]] Closed CloseInBlocks(int64_t depth);

  // Marks the tokens of the blocks from `base` on (64 bytes each, the last one cut at `size`)
  // and writes their offsets from `base` to `out`, which has room for kSlack more than a token
  // per byte: the vector kernels store whole registers. Returns how many it wrote.
  using FindFn = size_t (*)(const char* text, size_t size, size_t base, size_t blocks, Carry& carry,
                            uint16_t* out);
  static constexpr size_t kSlack = 32;
  // The room after a find's positions for the whole registers that widen its offsets.
  static constexpr size_t kWidenSlack = 8;
  // Ends the tokens of a find; no position comes near it.
  static constexpr uint32_t kRefill = UINT32_MAX;
  static constexpr size_t kBlock = 64;
  // A find reads one block at first and twice as many each time after, up to this many: a
  // reader after the first members of a large text does not pay for the whole of it.
  static constexpr size_t kMaxBlocks = 32;

  // The tokens of the blocks that follow those found before; at the end of the text, a cursor
  // whose next token is the end (the size of the text).
  Cursor Find();

  // What each byte does to the count of open containers: +1 for '{' and '[', -1 for '}' and
  // ']'.
  static constexpr std::array<int8_t, 256> kBracketDepth = [] {
    std::array<int8_t, 256> t{};
    t['{'] = t['['] = 1;
    t['}'] = t[']'] = -1;
    return t;
  }();

  const char* text_;
  size_t size_;
  FindFn find_;
  CloseFn close_ = nullptr;  // none for the kernels that gain nothing by it
  Carry carry_;
  size_t base_ = 0;             // where the next find starts
  size_t blocks_ = 1;           // how many blocks it reads
  bool saw_backslash_ = false;  // of the blocks classified before the last Start
  uint32_t end_[2];  // the size of the text, then kRefill: where a cursor stands at the end
  uint16_t offsets_[kMaxBlocks * kBlock + kSlack];  // of the tokens of the last find
  uint32_t found_[kMaxBlocks * kBlock + kWidenSlack];
};

// How the public readers read a text of `size` bytes: kBest where a vector kernel runs, byte by
// byte (nullopt) elsewhere, for texts shorter than kTokenReaderFrom, on which the token
// reader's start-up (a block classified ahead) costs more than it saves, and for texts longer
// than JSONTokens::kMaxText. The functions below that take a kernel take no longer text with
// one.
inline constexpr size_t kTokenReaderFrom = 128;
inline std::optional<BlockKernel> KernelFor(size_t size) {
  static const bool vector = HasBlockKernel();
  if (vector && size >= kTokenReaderFrom && size <= JSONTokens::kMaxText) {
    return BlockKernel::kBest;
  }
  return std::nullopt;
}

// JSONLocate jumping from token to token with `kernel`, or stepping byte by byte without one.
// Every way gives the same answer; JSONLocate picks the fastest this processor runs.
std::optional<JSONSpan> JSONLocateWith(std::string_view json, std::string_view path,
                                       std::optional<BlockKernel> kernel);

// JSONLocate on a text known to be valid JSON (checked when it was read): the values before the
// one at `path` are passed by their brackets instead of being checked again, which the first
// check made needless. Same answer as JSONLocate on valid text; on other text some answer or
// none, never a read past the text.
std::optional<JSONSpan> JSONLocateKnownValid(std::string_view json, std::string_view path);
std::optional<JSONSpan> JSONLocateKnownValidWith(std::string_view json, std::string_view path,
                                                 std::optional<BlockKernel> kernel);

// JSONGet by JSONLocateKnownValid.
PathResult JSONGetKnownValid(std::string_view json, std::string_view path);

// JSONFindPlace in one walk from token to token with `kernel`, or without one by the
// byte-by-byte scanner checking the text and then stepping down the path. Every way gives the
// same answer.
std::optional<JSONPlace> JSONFindPlaceWith(std::string_view json, std::string_view path,
                                           std::optional<BlockKernel> kernel);

// JSONFindPlace on a text known to be valid JSON: the walk passes values by their brackets and
// ends at the place, checking nothing. Same answer as JSONFindPlace on valid text; on other
// text some answer, never a read past the text.
std::optional<JSONPlace> JSONFindPlaceKnownValid(std::string_view json, std::string_view path);
std::optional<JSONPlace> JSONFindPlaceKnownValidWith(std::string_view json, std::string_view path,
                                                     std::optional<BlockKernel> kernel);

// JSONValid with `kernel`, or by the byte-by-byte scanner without one. JSONValidate takes the
// fastest way for texts long enough to gain from it, and the scanner for its error message.
bool JSONValidWith(std::string_view json, std::optional<BlockKernel> kernel);

// Whether JSONValidate(json, {.unique_members = unique_members}, *visitor) succeeds (no
// visitor when null), telling `visitor` of the same members on the way: jumping from token to
// token with `kernel`, or by the byte-by-byte scanner without one.
bool JSONValidMembersWith(std::string_view json, std::optional<BlockKernel> kernel,
                          bool unique_members, JSONMemberVisitor* visitor);

}  // namespace quarndb::util::internal

#endif  // QUARNDB_UTIL_INTERNAL_JSONTOKENS_H_

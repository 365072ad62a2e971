#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/internal/base64.h"

namespace quarndb::util {
namespace {

using internal::Base64DecodeWith;
using internal::Base64Kernel;

// The straightforward decoder, one character at a time: the reference for every answer of the
// fast loops, errors included.
Result<std::string> ReferenceDecode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto illegal = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (i + k >= text.size()) return illegal(text.size());
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        if (k == 2 && text[i + 3] != '=') return illegal(i + k);
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegal(i + k);
      const size_t pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) return illegal(i + k);
      d[k] = static_cast<int>(pos);
    }
    const unsigned v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// The answer as one comparable text: the bytes, or the error message.
std::string Answer(const Result<std::string>& r) {
  return r.ok() ? "ok:" + *r : "error:" + r.error().message();
}

// Checks every decoding loop against the reference on `text`; returns false on a mismatch so
// that loops over many inputs can stop at the first one.
bool SameAsReference(std::string_view text) {
  const std::string want = Answer(ReferenceDecode(text));
  for (Base64Kernel kernel : {Base64Kernel::kBest, Base64Kernel::kScalar, Base64Kernel::kChecked}) {
    const std::string got = Answer(Base64DecodeWith(text, kernel));
    if (got != want) {
      ADD_FAILURE() << "input \"" << text << "\" (" << text.size() << " chars), kernel "
                    << static_cast<int>(kernel) << ": got " << got << ", want " << want;
      return false;
    }
  }
  return true;
}

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00?", 4), "//4APw=="},
  };
  for (const auto& [bytes, text] : kCases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(Base64Encode(bytes), text);
    Result<std::string> back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    Result<std::string> back = Base64Decode(Base64Encode(bytes.substr(0, n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes.substr(0, n));
  }
}

TEST(Base64, RejectsMalformedText) {
  const std::string_view kBad[] = {"Zg",     "Zg=",  "Zm9",  "Z===", "=Zg=",     "Zg==Zg==",
                                   "Zm9v\n", "Zm-v", "Zm_v", "Zg=a", "Zm9v====", "*m9v"};
  for (std::string_view text : kBad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(Base64Decode(text).ok());
  }
  EXPECT_EQ(Base64Decode("Zm-v").error().message(), "illegal base64 data at input byte 2");
}

TEST(Base64, ErrorOffsets) {
  struct Case {
    std::string_view text;
    size_t offset;
  };
  const Case kCases[] = {
      {"Z", 1},           {"Zg", 2},       {"Zg=", 2},    {"Zm9", 3},       {"Zm9vZ", 5},
      {"Zm!", 2},         {"Z===", 1},     {"====", 0},   {"=Zg=", 0},      {"Zg=a", 2},
      {"Zg==Zg==", 2},    {"Zm9v====", 4}, {"Zm9v\n", 4}, {"Zm9vZg=\n", 6}, {"Zm9vYmFy*", 8},
      {"Zm9vYmF\x80", 7}, {"Zm-v", 2},     {"Zm_v", 2},   {"Zm9v Zm9v", 4}, {"Zm9vYg==\n", 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    for (Base64Kernel kernel : {Base64Kernel::kBest, Base64Kernel::kScalar}) {
      Result<std::string> r = Base64DecodeWith(c.text, kernel);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.offset));
    }
  }
  // Padding keeps only the bits it needs; the dropped low bits may be anything.
  EXPECT_EQ(*Base64Decode("Zh=="), "f");
  EXPECT_EQ(*Base64Decode("Zm9="), "fo");
}

TEST(Base64, ShortTextsMatchReference) {
  // Every text of up to five characters over letters, digits, both symbols, padding and a few
  // bytes outside the alphabet; longer ones by sampling.
  const std::string kChars = std::string("Az9+/=-") + '\x80' + '\0';
  std::vector<std::string> layer = {""};
  for (size_t len = 0; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const std::string& t : layer) {
      if (!SameAsReference(t)) return;
      for (char c : kChars) next.push_back(t + c);
    }
    layer = std::move(next);
  }
  std::mt19937 rng(16);
  for (int n = 0; n < 30000; ++n) {
    std::string t(6 + rng() % 3, 'A');
    for (char& c : t) c = kChars[rng() % kChars.size()];
    // Mostly valid text with padding, so the success paths are sampled too.
    if (rng() % 2) {
      for (char& c : t) c = c == '=' || c == '-' || c < 0 || c == 0 ? 'Q' : c;
      if (t.size() == 8 && rng() % 2) t[7] = '=';
      if (t.size() == 8 && rng() % 3 == 0) t[6] = '=';
    }
    if (!SameAsReference(t)) return;
  }
}

TEST(Base64, LongTextsWithOneFaultMatchReference) {
  std::mt19937 rng(4648);
  for (size_t bytes : {96u, 299u, 300u, 301u, 3001u}) {
    std::string raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    const std::string good = Base64Encode(raw);
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(SameAsReference(good));
    // A fault at every offset of shorter texts; near both ends of the long one, where the
    // wide loop hands over to the narrow one.
    for (size_t at = 0; at < good.size(); ++at) {
      if (good.size() > 500 && at >= 70 && at + 120 < good.size()) continue;
      for (char bad : {'=', '-', '\n', '\x80', '\0', '@', '[', '`', '{', ':'}) {
        std::string text = good;
        text[at] = bad;
        if (!SameAsReference(text)) return;
      }
    }
    // Truncated and overlong endings.
    for (size_t cut = 1; cut <= 5 && cut < good.size(); ++cut) {
      if (!SameAsReference(std::string_view(good).substr(0, good.size() - cut))) return;
      if (!SameAsReference(good + std::string(cut, '='))) return;
    }
  }
}

}  // namespace
}  // namespace quarndb::util

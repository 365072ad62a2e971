/*
 * Exercises age encryption and decryption in memory, from key texts to whole files. Encrypt pushes
 * plaintext through NewWriter into a StringWriter; Decrypt opens the resulting string with
 * OpenReader over a StringReader and reads it to the end, so faults found on opening and faults
 * found on reading come back through one result. Several tests damage or cut the file between
 * these two steps and compare the kind that FailureOf reports. ShortReader plays storage whose
 * size and contents disagree. The last part takes vectors out of a package's module, decodes them
 * with small base64 and zlib helpers and runs them through the same Decrypt.
 */
#include "cli/age.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/sha256.h"
#include "util/base64.h"

namespace quarndb::cli::age {
namespace {

// An object kept in a string, written and read through the storage interfaces.
class StringWriter final : public ObjectWriter {
 public:
  // The string is borrowed and must outlive the writer, so callers declare it before the writer.
  explicit StringWriter(std::string* out) : out_(out) {}
  util::Error Write(std::string_view data) override {
    out_->append(data);
    return {};
  }
  util::Result<FileDigest> Commit() override {
    committed_ = true;
    return FileDigest{static_cast<int64_t>(out_->size()), ""};
  }
  // Empties the string, so that a test can see whether an abort of the wrapping writer reached the
  // one inside.
  void Abort() override { out_->clear(); }
  bool committed_ = false;

 private:
  std::string* out_;
};

class StringReader final : public ObjectReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    // Past the end a read gives 0 bytes, not an error. This check has to come before the
    // subtraction below, which would wrap around for an offset beyond the size.
    if (offset >= data_.size()) return size_t{0};
    const size_t k = std::min<size_t>(n, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, k);
    return k;
  }

 private:
  std::string data_;
};

// Encrypts `plain` in writes of `piece` bytes, the last one possibly shorter. The default of 1000
// does not divide the chunk size, so writes straddle chunk boundaries: the 66th covers bytes 65000
// to 65999, across 65536. An empty `plain` makes no write at all, and Commit alone has to produce
// a complete file.
std::string Encrypt(std::string_view plain, const std::vector<Recipient>& rs, size_t piece = 1000) {
  std::string out;
  util::Result<std::unique_ptr<ObjectWriter>> w =
      NewWriter(std::make_unique<StringWriter>(&out), rs);
  EXPECT_TRUE(w.ok()) << w.error().message();
  for (size_t at = 0; at < plain.size(); at += piece) {
    // An Error converts to true when there is one, so a write that worked tests as false.
    EXPECT_FALSE((*w)->Write(plain.substr(at, piece)));
  }
  EXPECT_TRUE((*w)->Commit().ok());
  return out;
}

// The whole plaintext of `file`, or the first error opening or reading it.
util::Result<std::string> Decrypt(std::string file, const std::vector<Identity>& ids,
                                  std::string* released = nullptr) {
  util::Result<std::unique_ptr<ObjectReader>> r =
      OpenReader(std::make_unique<StringReader>(std::move(file)), ids, "f.age");
  if (!r.ok()) return r.error();
  std::string out((*r)->size(), '\0');
  // Odd-sized reads, so that reads straddle chunk boundaries.
  for (size_t at = 0; at < out.size();) {
    // At 7777 bytes a read, the ninth asks for bytes 62216 to 69992 and so crosses into the second
    // chunk at 65536. The position moves on by what was given, which may be less than was asked
    // for.
    util::Result<size_t> n =
        (*r)->ReadAt(at, out.data() + at, std::min<size_t>(7777, out.size() - at));
    if (!n.ok()) {
      if (released) *released = out.substr(0, at);
      return n.error();
    }
    at += *n;
  }
  return out;
}

// Bytes that differ from chunk to chunk. i * 131 alone repeats every 256 bytes, and 65536 is a
// multiple of 256, so without the second term all full chunks would be equal and a mix-up of
// chunks would not show in the plaintext. With it, byte 0 is 0 and byte 65536 is 67 (65536 / 977).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST(AgeKeys, EncodingsOfTheFormat) {
  // The example pair of the format's description.
  util::Result<Identity> id =
      ParseIdentity("AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  ASSERT_TRUE(id.ok()) << id.error().message();
  util::Result<Recipient> r = id->ToRecipient();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FormatRecipient(*r), "age1njflz4wixlok2tzixzkq80yjza1tio1l01qtbon472qsfdyi01lqmqqegm");
  EXPECT_EQ(FormatIdentity(*id),
            "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  EXPECT_TRUE(ParseRecipient(FormatRecipient(*r)).ok());

  // The first and third texts each differ from the valid key above in a single character, so only
  // the checksum or the mixed case can be what refuses them.
  const char* bad[] = {
      "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwk",  // checksum
      "AGE1ZVKYG2LQZRAA2LNJVQEJ32NKUU0UES2S82HZRYE869XEEXVN73EQUNUJWJ",  // upper case
      "age1Zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj",  // mixed case
      "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq0n2sy",  // wrong length
      "",
      "age1",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseRecipient(b).ok()) << b;
  // An identity that does not parse is never quoted back.
  util::Result<Identity> wrong =
      ParseIdentity("AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEY");
  ASSERT_FALSE(wrong.ok());
  // Most of the key's text repeats GFPYYSJZ, so a dozen characters quoted from that part would
  // contain GFPYY: even a partial quote is caught.
  EXPECT_EQ(wrong.error().message().find("GFPYY"), std::string::npos);
  // Nor is an identity given where a recipient belongs, in any case: it is named as one.
  const std::string secret =
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  std::string lower = secret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole key, its lower case, the key with one character too many, and a cut-off key behind
  // two blanks. The last two are not valid identities, so they have to be recognised by their look
  // and not by parsing them.
  for (const std::string& given : {secret, lower, secret + "x", "  " + secret.substr(0, 40)}) {
    util::Result<std::vector<Recipient>> r = CollectRecipients({given}, {});
    ASSERT_FALSE(r.ok()) << given;
    EXPECT_NE(r.error().message().find("an identity (a secret key), not a recipient"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().message().find("GFPYY"), std::string::npos) << r.error().message();
    EXPECT_TRUE(MayHoldSecretKey(given));
  }
  // The counterpart: a text that starts like a public key is quoted, so that the user can see
  // which argument was wrong.
  EXPECT_NE(ParseRecipient("age1nope").error().message().find("\"age1nope\""), std::string::npos);
  EXPECT_FALSE(MayHoldSecretKey("age1njflz4wixlok2tzixzkq80yjza1tio1l01qtbon472qsfdyi01lqmqqegm"));
}

TEST(AgeFiles, RoundTripsEverySizeAroundChunks) {
  util::Result<Identity> a = NewIdentity(), b = NewIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  // The file is sealed for both, and below each identity is tried alone: neither stanza may depend
  // on the other or on its place in the header.
  const std::vector<Recipient> both = {*a->ToRecipient(), *b->ToRecipient()};
  // The sizes lie where chunking changes: nothing, one byte, and one below, at and above a full
  // chunk. At exact multiples of 65536 the writer cannot tell from a full buffer whether more will
  // follow; only Commit settles which chunk is the last.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                   size_t{3 * 65536}, size_t{200000}}) {
    const std::string plain = Pattern(n);
    // Odd sizes are written in pieces of 4096, even ones in pieces of a whole chunk. 65537 thus
    // ends in a seventeenth write of one byte, while 65536 arrives in a single write that fills
    // the chunk exactly.
    const std::string file = Encrypt(plain, both, n % 2 ? 4096 : 65536);
    for (const Identity& id : {*a, *b}) {
      util::Result<std::string> got = Decrypt(file, {id});
      ASSERT_TRUE(got.ok()) << n << ": " << got.error().message();
      EXPECT_EQ(*got, plain) << n;
    }
  }
}

TEST(AgeFiles, EveryFaultFailsWithItsKindAndNoKeyMaterial) {
  util::Result<Identity> id = NewIdentity(), other = NewIdentity();
  ASSERT_TRUE(id.ok() && other.ok());
  const std::string plain = Pattern(150000);  // three chunks
  const std::string file = Encrypt(plain, {*id->ToRecipient()});
  const size_t header = file.find("\n---") + 48;  // the MAC line ends 47 bytes later
  // `want` is the first check that has to refuse the file, so the order of the checks is tested
  // too. A changed share gives kNoMatch and not kMac, although the MAC covers it: the MAC's key is
  // derived from the file key, and no stanza yields that one any more.
  struct Case {
    const char* name;
    std::string file;
    Identity id;
    Failure want;
  } cases[] = {
      {"wrong identity", file, *other, Failure::kNoMatch},
      {"changed stanza share",
       [&] {
         std::string f = file;
         // Byte 32 is the first character of the stanza's share: 22 bytes of version line come
         // before it, then the 10 of "-> X25519 ". Exchanging one base64 letter for another keeps
         // the header well formed, so parsing succeeds and only the unwrapping fails.
         f[32] = f[32] == 'A' ? 'B' : 'A';
         return f;
       }(),
       *id, Failure::kNoMatch},
      {"changed version", "age-encryption.org/v2" + file.substr(21), *id, Failure::kHeader},
      {"changed MAC",
       [&] {
         std::string f = file;
         // This falls inside the base64 text of the MAC and not on its last character, where some
         // bits carry no data. The text still decodes, to a different MAC, while the file key
         // opens as before.
         f[header - 10] = f[header - 10] == 'A' ? 'B' : 'A';
         return f;
       }(),
       *id, Failure::kMac},
      {"changed first chunk",
       [&] {
         std::string f = file;
         // Beyond the nonce and inside the first chunk. Opening checks the header and the final
         // chunk only, so this change comes to light when Decrypt reads.
         f[header + 16 + 5] ^= 1;
         return f;
       }(),
       *id, Failure::kPayload},
      {"changed last chunk",
       [&] {
         std::string f = file;
         // The last byte of the file belongs to the final chunk's authentication tag, so this
         // change is already found on opening.
         f[f.size() - 1] ^= 1;
         return f;
       }(),
       *id, Failure::kPayload},
      {"truncated at a chunk boundary", file.substr(0, header + 16 + 2 * 65552), *id,
       Failure::kPayload},
      {"truncated mid-chunk", file.substr(0, file.size() - 100), *id, Failure::kPayload},
      {"cut in the header", file.substr(0, 40), *id, Failure::kHeader},
      {"no nonce", file.substr(0, header + 3), *id, Failure::kHeader},
      {"chunks swapped",
       [&] {
         std::string f = file;
         const size_t c0 = header + 16;
         std::swap_ranges(f.begin() + c0, f.begin() + c0 + 65552, f.begin() + c0 + 65552);
         return f;
       }(),
       *id, Failure::kPayload},
      {"not an age file", "PK\x03\x04 a zip file\n", *id, Failure::kHeader},
  };
  const std::string secret = FormatIdentity(*id);
  for (const Case& c : cases) {
    util::Result<std::string> got = Decrypt(c.file, {c.id});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(FailureOf(got.error()), static_cast<int>(c.want))
        << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().message().find("f.age"), std::string::npos) << c.name;
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << c.name;
    // Index 15 is the '1' that ends the fixed prefix; the 19 characters after it are key data.
    EXPECT_EQ(got.error().message().find(secret.substr(15, 20)), std::string::npos) << c.name;
  }
}

// An object whose size says more than its reads give, as a file cut short after it was opened
// (or a file of /sys) shows it. Past a bound its reads fail, so that a reader that would never
// stop is caught rather than waited on.
class ShortReader final : public ObjectReader {
 public:
  // `claimed` is what size() reports, whatever the length of `data`.
  ShortReader(std::string data, uint64_t claimed) : data_(std::move(data)), claimed_(claimed) {}
  uint64_t size() const override { return claimed_; }
  util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    // Calls are counted before the offset is looked at, so reads that give 0 bytes count as well.
    // A caller that repeats such a read forever gets an error on call 1001.
    if (++reads_ > 1000) return util::Error::New("read again and again");
    if (offset >= data_.size()) return size_t{0};
    const size_t k = std::min<size_t>(n, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, k);
    return k;
  }

 private:
  std::string data_;
  uint64_t claimed_;
  int reads_ = 0;
};

TEST(AgeFiles, ShortReadsEndAtEveryPoint) {
  util::Result<Identity> id = NewIdentity();
  ASSERT_TRUE(id.ok());
  const std::string file = Encrypt(Pattern(150000), {*id->ToRecipient()});
  const size_t payload = file.find("\n---") + 48 + 16;
  std::vector<size_t> cuts;
  for (size_t at = 0; at <= payload; ++at) cuts.push_back(at);  // every point of the header
  for (size_t at :
       {payload + 1, payload + 65552, payload + 65553, file.size() - 17, file.size() - 1}) {
    cuts.push_back(at);
  }
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    util::Result<std::unique_ptr<ObjectReader>> r =
        OpenReader(std::make_unique<ShortReader>(file.substr(0, cut), file.size()), {*id}, "f.age");
    util::Error err = r.ok() ? DigestObject(**r).error() : r.error();
    ASSERT_TRUE(err);
    // An error from ShortReader's bound is a storage fault of kind 0, so a reader that kept
    // repeating its reads fails here too.
    EXPECT_NE(FailureOf(err), 0) << err.message();
    EXPECT_NE(err.message().find("f.age: "), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
  }
}

// Files of the format that are not read here, each named for what it is and how to convert it.
TEST(AgeFiles, PassphraseAndArmoredFilesAreNamed) {
  // The format writes base64 without padding: 32 bytes are 256 bits, which take 42 characters of 6
  // bits and a 43rd for the last 4.
  const std::string zeros16 = "AAAAAAAAAAAAAAAAAAAAAA", zeros32(43, 'A');
  // A complete header whose only stanza is of type scrypt. No passphrase is given anywhere, so the
  // stanza's type alone must bring up the message.
  const std::string scrypt = "age-encryption.org/v1\n-> scrypt " + zeros16 + " 18\n" + zeros32 +
                             "\n--- " + zeros32 + "\n" + std::string(16 + 32, '\0');
  util::Result<Identity> id = NewIdentity();
  ASSERT_TRUE(id.ok());
  const std::string binary = Encrypt("hello", {*id->ToRecipient()});
  std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  const std::string b64 = util::Base64Encode(binary);
  // Armor breaks the base64 text into lines of 64 characters; substr shortens the last one by
  // itself.
  for (size_t at = 0; at < b64.size(); at += 64) armored += b64.substr(at, 64) + "\n";
  armored += "-----END AGE ENCRYPTED FILE-----\n";
  const struct {
    std::string file, says;
  } cases[] = {
      {scrypt, "f.age: encrypted with a passphrase (age -p), which is not supported; re-encrypt"},
      {armored, "f.age: an armored age file (age -a), which is not read here; convert"},
  };
  for (const auto& c : cases) {
    util::Result<std::string> got = Decrypt(c.file, {*id});
    ASSERT_FALSE(got.ok()) << c.says;
    EXPECT_EQ(FailureOf(got.error()), static_cast<int>(Failure::kHeader));
    // `says` is only the beginning of the message, so the advice after it can be reworded without
    // touching the test.
    EXPECT_TRUE(got.error().message().starts_with(c.says)) << got.error().message();
  }
}

TEST(AgeFiles, AbortedWriterLeavesNothing) {
  util::Result<Identity> id = NewIdentity();
  ASSERT_TRUE(id.ok());
  std::string out;
  util::Result<std::unique_ptr<ObjectWriter>> w =
      NewWriter(std::make_unique<StringWriter>(&out), {*id->ToRecipient()});
  ASSERT_TRUE(w.ok());
  // 100000 bytes fill one chunk and part of a second, so the writer is aborted with a chunk
  // complete and another still open.
  ASSERT_FALSE((*w)->Write(Pattern(100000)));
  (*w)->Abort();
  EXPECT_TRUE(out.empty());
}

// --- The format's public test vectors (npm package cctv-age, installed by scripts/deps.sh). ---

std::optional<std::string> Base64Padded(std::string_view s) {
  std::string out;
  // Bits not yet written out, newest lowest; `bits` says how many of them are still due. Older
  // ones are shifted out at the top, which is well defined for an unsigned type.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // "TWE=" as an example: T and W (19, 22) make 12 bits, the upper 8 give 77, 'M', and 4 stay; E
    // (4) makes 10 bits, giving 97, 'a', and 2 stay. The '=' then ends the loop and the leftover
    // bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Unpacks one complete zlib stream. Z_OK means there is more to do; a truncated stream makes
// inflate return Z_BUF_ERROR, which ends the loop like other errors and gives nullopt.
std::optional<std::string> Inflate(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused of the buffer, so the difference is what this round
    // produced.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string HashHex(std::string_view s) {
  Sha256 h;
  h.Update(s);
  return h.FinalHex();
}

// The vectors as the package's module embeds them: "// ../testdata/NAME" then a line with
// __toBinary("BASE64").
std::map<std::string, std::string> LoadVectors(const std::string& path) {
  // A missing file needs no check: getline fails at once and the empty map makes the test skip.
  std::ifstream in(path);
  std::map<std::string, std::string> out;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("// ../testdata/")) {
      name = line.substr(15);
      continue;
    }
    const size_t at = line.find("__toBinary(\"");
    // The name stays pending over lines in between until one with the call follows. Clearing it
    // afterwards keeps a later call that has no name line from replacing the vector.
    if (name.empty() || at == std::string::npos) continue;
    const size_t end = line.find('"', at + 12);
    std::optional<std::string> bytes = Base64Padded(line.substr(at + 12, end - at - 12));
    if (bytes) out[name] = std::move(*bytes);
    name.clear();
  }
  return out;
}

TEST(AgeFiles, PublicTestVectors) {
  const std::map<std::string, std::string> vectors = LoadVectors(QUARNDB_AGE_VECTORS);
  if (vectors.empty()) GTEST_SKIP() << "no test vectors at " << QUARNDB_AGE_VECTORS;
  const std::map<std::string, int> expectations = {
      {"success", 0},
      {"no match", static_cast<int>(Failure::kNoMatch)},
      {"HMAC failure", static_cast<int>(Failure::kMac)},
      {"header failure", static_cast<int>(Failure::kHeader)},
      {"payload failure", static_cast<int>(Failure::kPayload)},
  };
  int x25519 = 0;
  for (const auto& [name, text] : vectors) {
    // A vector is "key: value" lines, an empty line, then the age file. The first empty line
    // counts, since the binary file may contain the same two bytes.
    const size_t blank = text.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << name;
    std::istringstream head(text.substr(0, blank));
    std::string expect, payload, line;
    bool compressed = false, skip = false;
    std::vector<Identity> ids;
    while (std::getline(head, line)) {
      const size_t colon = line.find(": ");
      const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
      if (key == "expect") expect = value;
      if (key == "payload") payload = value;
      if (key == "compressed") compressed = value == "zlib";
      if (key == "armored" || key == "passphrase") skip = true;  // neither is implemented
      if (key == "identity") {
        util::Result<Identity> id = ParseIdentity(value);
        if (!id.ok()) skip = true;  // a post-quantum identity: not implemented
        if (id.ok()) ids.push_back(*id);
      }
    }
    // Without an identity there is nothing to open the file with, so such vectors are left out and
    // not counted.
    if (skip || ids.empty()) continue;
    ++x25519;
    std::string file = text.substr(blank + 2);
    if (compressed) {
      std::optional<std::string> raw = Inflate(file);
      ASSERT_TRUE(raw) << name;
      file = std::move(*raw);
    }
    // An expectation not in the table fails the test, so a new kind of vector cannot pass
    // unnoticed.
    ASSERT_TRUE(expectations.count(expect)) << name << ": " << expect;
    const int want = expectations.at(expect);
    util::Result<std::string> got = Decrypt(file, ids);
    if (want == 0) {
      ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
      // For vectors that succeed, `payload` is the SHA-256 of the plaintext in hex, not the
      // plaintext itself.
      EXPECT_EQ(HashHex(*got), payload) << name;
    } else {
      ASSERT_FALSE(got.ok()) << name << " decrypted, expected " << expect;
      EXPECT_EQ(FailureOf(got.error()), want) << name << ": " << got.error().message();
    }
  }
  RecordProperty("vectors_checked", x25519);
  // If the module's layout or the keys changed so that every vector was skipped, the loop would
  // check nothing; this makes that a failure.
  EXPECT_GT(x25519, 0);
}

}  // namespace
}  // namespace quarndb::cli::age

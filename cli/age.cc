/*
 * Encrypts and decrypts stored objects in the age v1 format for X25519 recipients, using OpenSSL.
 * NewWriter draws a random file key, wraps it for each recipient in a text header, adds a MAC and
 * a payload nonce, and returns a writer that seals 64 KiB chunks. OpenReader goes the other way:
 * it parses the header, unwraps the file key with an identity, checks the MAC, and returns a
 * reader that opens chunks on demand. Both directions share the same derivation helpers and must
 * pass them the same salts and info strings, or files stop decrypting. Key text enters and leaves
 * through the Bech32 functions, singly or from files.
 */
#include "cli/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/file.h"

namespace quarndb::cli::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
// Tells an age file of another version from a file that is not age at all, so that ParseHeader can
// report the two differently.
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
// The HKDF info for wrapping keys. NewWriter and Unwrap both use it, and a change would make the
// stanzas of existing files impossible to open.
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr size_t kChunk = 64 << 10;        // plaintext bytes of a full chunk
constexpr size_t kTag = 16;                // Poly1305 tag
constexpr size_t kSealed = kChunk + kTag;  // ciphertext bytes of a full chunk
constexpr size_t kNonce = 16;              // payload nonce
constexpr size_t kFileKey = 16;
constexpr size_t kBodyColumns = 64;
constexpr size_t kMaxHeader = 1 << 20;  // a header larger than this is refused
constexpr size_t kReadChunks = 128;     // chunks fetched from storage at a time (8 MiB)

using Key = std::array<uint8_t, 32>;

// Stores the Failure as the error's code, which is where FailureOf finds it again. Errors made
// with Error::New here stand for usage or internal trouble instead.
util::Error Fail(Failure kind, const std::string& message) {
  return util::Error::Make(util::ErrorKind::kPlain, message, static_cast<int>(kind));
}

// What an identity given where a recipient belongs is called (never echoed).
constexpr std::string_view kIdentityNotRecipient =
    "an identity (a secret key), not a recipient; give its public key, age-keygen -y prints it";

// Wipes the bytes of `v` when it goes out of scope.
template <typename T>
struct Wipe {
  // A reference, so the guard must be declared after the object it wipes: destruction runs in
  // reverse order, and the bytes are cleared before their storage is released. Only the current
  // buffer is covered, which is why strings that hold secrets reserve their full size first.
  T& v;
  ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
};

// --- Base64 without padding; decoding accepts only the canonical encoding. ---

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a character, or -1 outside the alphabet. Padding '=' and line ends
// also give -1, so both decoding and the stanza body check refuse them.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string B64Encode(const uint8_t* p, size_t n) {
  std::string out;
  // This is the exact unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3, and a
  // 32-byte key gives 43.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // A lone byte is 8 bits, so it takes two characters, the second with four zero bits at its end;
  // two bytes take three characters with two zero bits. B64Decode insists on those zeros.
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// The bytes of `s`, or nothing when it is not canonical unpadded base64.
std::optional<std::string> B64Decode(std::string_view s) {
  // One character left over after whole groups of four carries 6 bits, too few for a byte, so no
  // encoder produces such a length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = B64Value(c);
    if (v < 0) return std::nullopt;
    // Older bits shift out of the top of the 32-bit accumulator without harm, because only the
    // lowest `bits` bits are still waiting to be used.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Canonical: the bits left over in the last character are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// --- Bech32 (BIP 173) without its length limit. ---

constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Computes the Bech32 checksum as a 30-bit remainder, taking in one 5-bit value per round. The
// five bits pushed out at the top choose which generator constants are folded back in.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Spreads the prefix into 5-bit values for the checksum: the high three bits of each character, a
// zero, then the low five bits. "age" becomes 3 3 3 0 1 7 5. Covering the prefix means a key
// string cannot have its prefix swapped and still verify.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> v;
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) & 31);
  return v;
}

// Regroups the bytes into 5-bit symbols and appends six checksum symbols. A 32-byte key is 256
// bits, so it gives 52 symbols, and with "age1" and the checksum a recipient is 62 characters.
// `hrp` must be lower case, as Bech32Decode computes the checksum over the lower-case form.
std::string Bech32Encode(std::string_view hrp, const uint8_t* data, size_t n) {
  std::vector<uint8_t> five;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      five.push_back((acc >> bits) & 31);
    }
  }
  // The last symbol is filled with zero bits on the right. For 32 bytes one data bit is left,
  // followed by four zeros.
  if (bits > 0) five.push_back((acc << (5 - bits)) & 31);
  std::vector<uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zeros hold the place of the checksum. XORing the remainder with 1 then gives the symbols
  // that make Polymod over the whole string come out as 1, which is what the decoder tests.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = Polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : five) out += kBech32[v];
  for (int i = 0; i < 6; ++i) out += kBech32[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// Decodes `s` (all lower or all upper case) into its lower-case human-readable part and its
// bytes; nothing when it is not valid Bech32.
// Its working copies are wiped: `s` may be a secret key.
std::optional<std::pair<std::string, std::string>> Bech32Decode(std::string_view s) {
  bool lower = false, upper = false;
  std::string low;
  std::vector<uint8_t> values, five;
  Wipe<std::string> w1{low};
  Wipe<std::vector<uint8_t>> w2{values}, w3{five};
  // Reserving the full size keeps the string from growing in steps, each of which would free an
  // old buffer with part of the key still in it. The vectors below reserve for the same reason.
  low.reserve(s.size());
  for (char c : s) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
    low += c;
  }
  // Mixed case is invalid Bech32. The flags are needed because `low` no longer shows which case
  // was given.
  if (lower && upper) return std::nullopt;
  // The last '1' is the separator. The symbol alphabet has no '1', so any earlier one belongs to
  // the prefix.
  const size_t sep = low.rfind('1');
  // Requires a prefix of at least one character and six symbols after the separator, which keeps
  // the removal of the checksum below from underflowing.
  if (sep == std::string::npos || sep == 0 || sep + 7 > low.size()) return std::nullopt;
  const std::string hrp = low.substr(0, sep);
  values = HrpExpand(hrp);
  five.reserve(low.size() - sep);
  for (size_t i = sep + 1; i < low.size(); ++i) {
    const char* p = std::strchr(kBech32, low[i]);
    if (p == nullptr || *p == '\0') return std::nullopt;
    five.push_back(static_cast<uint8_t>(p - kBech32));
  }
  values.reserve(values.size() + five.size());
  values.insert(values.end(), five.begin(), five.end());
  if (Polymod(values) != 1) return std::nullopt;
  five.resize(five.size() - 6);
  std::string bytes;
  bytes.reserve(five.size() * 5 / 8 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : five) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Up to four zero bits may be left as padding: 52 symbols are 260 bits, or 32 bytes and four
  // bits. Five or more left would mean a needless extra symbol, and nonzero padding a second
  // spelling of the same bytes.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::nullopt;
  }
  return std::make_pair(hrp, std::move(bytes));
}

// --- The primitives, from OpenSSL. ---

struct PkeyFree {
  // These deleters let unique_ptr release the OpenSSL objects on each early return in the
  // functions below.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// X25519(secret, basepoint).
bool X25519Public(const Key& secret, Key& out) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  size_t n = out.size();
  return k && EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) == 1 && n == out.size();
}

// X25519(secret, peer); false also when the result is all zeros (a low-order peer).
bool X25519Shared(const Key& secret, const uint8_t* peer, Key& out) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!k || !p) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return false;
  }
  uint8_t any = 0;
  // The bytes are ORed together without an early exit, so the time taken does not depend on where
  // the first nonzero byte lies. An all-zero result would be the same for every secret, and a key
  // derived from it would protect nothing.
  for (uint8_t b : out) any |= b;
  return any != 0;
}

// HKDF-SHA-256 with 32 bytes of output; an empty salt is HKDF's default salt.
bool Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, Key& out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  size_t i = 0;
  // A size of 0 tells OpenSSL to measure the string itself. The constructors take non-const
  // pointers, hence the const_casts, but these parameters are only inputs.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// Borrows the key's bytes without copying, so the view must not outlive the key.
std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// ChaCha20-Poly1305 with one key, sealing and opening one message at a time.
class Aead {
 public:
  // Keeps its own copy of the key, so the caller may wipe its key right after construction. A
  // failed context allocation is not reported here; Init then returns false, and so do Seal and
  // Open.
  explicit Aead(const Key& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {}
  ~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Appends the sealed `in` (ciphertext, then tag) to `out`.
  bool Seal(const uint8_t nonce[12], std::string_view in, std::string& out) {
    int n = 0;
    const size_t at = out.size();
    out.resize(at + in.size() + kTag);
    auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
    if (!Init(nonce, 1) ||
        EVP_EncryptUpdate(ctx_.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), o + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTag, o + in.size()) != 1) {
      // Takes back the bytes added, so on failure the caller's string is as long as before.
      out.resize(at);
      return false;
    }
    return true;
  }

  // Opens the sealed `in` into `out` (replaced); false, with `out` wiped, when it does not
  // authenticate.
  bool Open(const uint8_t nonce[12], std::string_view in, std::string& out) {
    if (in.size() < kTag) return false;
    const size_t n = in.size() - kTag;
    out.resize(n);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    std::array<unsigned char, kTag> tag;
    // Copied because the control call below takes a non-const pointer, while the input is
    // read-only.
    std::memcpy(tag.data(), in.data() + n, kTag);
    const bool ok =
        Init(nonce, 0) &&
        EVP_DecryptUpdate(ctx_.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx_.get(), o + len, &len) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      out.clear();
    }
    return ok;
  }

 private:
  // Sets the context up anew for each message, so one context serves any number of calls. The
  // order matters: the cipher is chosen first, then the nonce length, and only then are key and
  // nonce loaded.
  bool Init(const uint8_t nonce[12], int enc) {
    return ctx_ &&
           EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) ==
               1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
           EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key_.data(), nonce, enc) == 1;
  }

  Key key_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

// Used only under wrapping keys, each derived from a fresh ephemeral share and sealing one file
// key, so the fixed nonce does not repeat under a key.
constexpr uint8_t kZeroNonce[12] = {};

// The nonce of payload chunk `i`: its number in 11 bytes big-endian, then the last-chunk flag.
void ChunkNonce(uint64_t i, bool last, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int b = 10; b >= 3 && i != 0; --b, i >>= 8) nonce[b] = static_cast<uint8_t>(i & 0xff);
  nonce[11] = last ? 1 : 0;
}

// HMAC-SHA-256 over the header text, under a key derived from the file key. Only someone who can
// unwrap the file key can compute it, so a reader checks it after unwrapping.
bool HeaderMac(std::string_view fileKey, std::string_view macInput, Key& mac) {
  Key hk;
  Wipe<Key> wipe{hk};
  if (!Hkdf(fileKey, "", "header", hk)) return false;
  unsigned int n = 0;
  return HMAC(EVP_sha256(), hk.data(), static_cast<int>(hk.size()),
              reinterpret_cast<const unsigned char*>(macInput.data()), macInput.size(), mac.data(),
              &n) != nullptr &&
         n == mac.size();
}

// --- The header. ---

struct Stanza {
  // ParseHeader stores at least one argument, so args[0], the stanza type, can be read without a
  // check.
  std::vector<std::string> args;
  // Decoded bytes, joined from all the body lines.
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  size_t macEnd = 0;  // the MAC covers the bytes before this offset (through "---")
  std::string mac;
  size_t length = 0;  // bytes, the final line feed included
};

bool IsVchar(char c) { return c >= 0x21 && c <= 0x7e; }

// Parses the header at the start of `data`. `complete` says that `data` is the whole file:
// otherwise running out of bytes returns nothing (read more and try again).
util::Result<std::optional<Header>> ParseHeader(std::string_view data, bool complete,
                                                const std::string& name) {
  size_t at = 0;
  auto bad = [&](const std::string& why) -> util::Error {
    return Fail(Failure::kHeader, name + ": not a readable age file (" + why + ")");
  };
  // The next line without its line feed; nothing when the data ends first.
  auto line = [&]() -> std::optional<std::string_view> {
    const size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view l = data.substr(at, lf - at);
    at = lf + 1;
    return l;
  };
  auto more = [&]() -> util::Result<std::optional<Header>> {
    // Past the size limit a header without an end is refused instead of asking for more, so a file
    // without one cannot make the caller read without bound.
    if (complete || data.size() >= kMaxHeader) return bad("its header is cut short");
    return std::optional<Header>();
  };

  std::optional<std::string_view> l = line();
  if (!l) {
    // No line feed yet, so this asks whether the bytes could still become a known first line.
    // "age-enc" may, and more is requested; "hello" may not, and is refused at once without
    // reading on.
    const bool mayBe = data.starts_with(kVersionPrefix) || kVersionPrefix.starts_with(data) ||
                       kArmorBegin.starts_with(data.substr(0, kArmorBegin.size()));
    return mayBe ? more() : bad(data.empty() ? "empty" : "no age header");
  }
  if (*l != kVersionLine) {
    if (l->starts_with(kArmorBegin)) {
      return Fail(Failure::kHeader,
                  name +
                      ": an armored age file (age -a), which is not read here; convert it to "
                      "the binary form: age -d -i KEY FILE | age -r RECIPIENT -o FILE");
    }
    return bad(l->starts_with(kVersionPrefix) ? "an unsupported version" : "no age header");
  }
  Header h;
  for (;;) {
    // Remembers where the line begins, because the MAC offset is counted from there.
    const size_t start = at;
    l = line();
    if (!l) return more();
    if (l->starts_with("---")) {
      if (h.stanzas.empty()) return bad("no recipient stanza");
      if (l->size() < 4 || (*l)[3] != ' ') return bad("a malformed MAC line");
      std::optional<std::string> mac = B64Decode(l->substr(4));
      if (!mac || mac->size() != 32) return bad("a malformed MAC");
      // Covers the three dashes but not the space or the MAC after them, matching what NewWriter
      // feeds to HeaderMac.
      h.macEnd = start + 3;
      h.mac = std::move(*mac);
      h.length = at;
      return std::optional<Header>(std::move(h));
    }
    if (!l->starts_with("-> ")) return bad("a malformed line");
    Stanza s;
    std::string_view args = l->substr(3);
    for (;;) {
      const size_t sp = args.find(' ');
      std::string_view a = args.substr(0, sp);
      // An empty argument means two spaces in a row, a trailing space or a bare "-> ". All are
      // refused, which keeps to one spelling of a stanza.
      if (a.empty() || !std::all_of(a.begin(), a.end(), IsVchar)) {
        return bad("a malformed stanza argument");
      }
      s.args.emplace_back(a);
      if (sp == std::string_view::npos) break;
      args.remove_prefix(sp + 1);
    }
    std::string body;
    for (;;) {
      l = line();
      if (!l) return more();
      if (l->size() > kBodyColumns ||
          !std::all_of(l->begin(), l->end(), [](char c) { return B64Value(c) >= 0; })) {
        return bad("a malformed stanza body");
      }
      body += *l;
      // A line shorter than 64 columns ends the body, and it may be empty. A 48-byte body
      // therefore takes one full line and then an empty one; without that, the next stanza line
      // would be read as body.
      if (l->size() < kBodyColumns) break;
    }
    std::optional<std::string> decoded = B64Decode(body);
    if (!decoded) return bad("a stanza body not in canonical base64");
    s.body = std::move(*decoded);
    h.stanzas.push_back(std::move(s));
  }
}

// The file key wrapped in `h` for one of `ids`.
util::Result<std::string> Unwrap(const Header& h, const std::vector<Identity>& ids,
                                 const std::string& name) {
  auto bad = [&](const std::string& why) -> util::Error {
    return Fail(Failure::kHeader, name + ": not a readable age file (" + why + ")");
  };
  bool scrypt = false;
  for (const Stanza& s : h.stanzas) {
    if (s.args[0] == "scrypt") scrypt = true;
    if (s.args[0] != "X25519") continue;
    if (s.args.size() != 2)
      return bad("an X25519 stanza with " + std::to_string(s.args.size()) + " arguments");
    std::optional<std::string> share = B64Decode(s.args[1]);
    if (!share || share->size() != 32) return bad("a malformed X25519 share");
    if (s.body.size() != kFileKey + kTag) return bad("an X25519 stanza body of the wrong size");
  }
  // A passphrase protects a file only as its one recipient.
  if (scrypt && h.stanzas.size() != 1) return bad("a passphrase stanza beside others");
  if (scrypt) {
    return Fail(Failure::kHeader,
                name +
                    ": encrypted with a passphrase (age -p), which is not supported; "
                    "re-encrypt it to a recipient: age -d FILE | age -r RECIPIENT -o FILE");
  }

  // The recipients' public keys go into the salt, so they are computed once here, in the order of
  // `ids`, and not again for each stanza.
  std::vector<Recipient> mine;
  for (const Identity& id : ids) {
    util::Result<Recipient> r = id.ToRecipient();
    if (!r.ok()) return r.error();
    mine.push_back(*r);
  }
  for (const Stanza& s : h.stanzas) {
    if (s.args[0] != "X25519") continue;
    // Dereferenced without a test because the first pass has already decoded this argument and
    // found 32 bytes.
    const std::string share = *B64Decode(s.args[1]);
    for (size_t i = 0; i < ids.size(); ++i) {
      Key shared, wrap;
      Wipe<Key> w1{shared}, w2{wrap};
      if (!X25519Shared(ids[i].secret(), reinterpret_cast<const uint8_t*>(share.data()), shared)) {
        return bad("an X25519 share of low order");
      }
      // The salt is the ephemeral share followed by the recipient's public key, 64 bytes, in the
      // order NewWriter uses.
      const std::string salt =
          share + std::string(reinterpret_cast<const char*>(mine[i].key.data()), 32);
      if (!Hkdf(View(shared), salt, kX25519Info, wrap)) {
        return util::Error::New(name + ": key derivation failed");
      }
      std::string fileKey;
      // A stanza does not name its recipient, so a failed open just means this identity is not the
      // one, and the search goes on. The body was checked to be 32 bytes, so the file key comes
      // out as 16.
      if (Aead(wrap).Open(kZeroNonce, s.body, fileKey)) return fileKey;
    }
  }
  return Fail(Failure::kNoMatch,
              name + ": none of the identities given can decrypt it (encrypted to other keys)");
}

// --- Writing. ---

class AgeWriter final : public ObjectWriter {
 public:
  AgeWriter(std::unique_ptr<ObjectWriter> inner, const Key& payloadKey)
      : inner_(std::move(inner)), aead_(payloadKey) {
    // Write never lets plain_ grow past one chunk, so with this capacity appending does not move
    // the buffer and leave plaintext behind in freed memory.
    plain_.reserve(kChunk);
    sealed_.reserve(kSealed);
  }
  // Covers a writer dropped without Commit or Abort; the temporary guard clears what is left
  // before the member is freed.
  ~AgeWriter() override { Wipe<std::string> w{plain_}; }

  util::Error Write(std::string_view data) override {
    // Writing 65537 bytes at once takes 65536 in the first round, then seals them as a middle
    // chunk and buffers the remaining byte. Writing exactly 65536 seals nothing yet.
    while (!data.empty()) {
      if (plain_.size() == kChunk) {
        // More follows, so this full chunk is not the last.
        if (util::Error err = Flush(false)) return err;
      }
      const size_t take = std::min(kChunk - plain_.size(), data.size());
      plain_.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    return {};
  }

  util::Result<FileDigest> Commit() override {
    // Runs even when plain_ is empty: empty content becomes one chunk that is only a 16-byte tag,
    // and a reader can thus tell an empty file from a truncated one.
    if (util::Error err = Flush(true)) {
      inner_->Abort();
      return err;
    }
    return inner_->Commit();
  }

  void Abort() override {
    OPENSSL_cleanse(plain_.data(), plain_.size());
    plain_.clear();
    inner_->Abort();
  }

 private:
  util::Error Flush(bool last) {
    uint8_t nonce[12];
    // The counter advances even if sealing or writing then fails, so no nonce is used twice under
    // the payload key.
    ChunkNonce(counter_++, last, nonce);
    sealed_.clear();
    const bool ok = aead_.Seal(nonce, plain_, sealed_);
    // Wiped before the result is looked at, so the plaintext is gone on failure too.
    OPENSSL_cleanse(plain_.data(), plain_.size());
    plain_.clear();
    if (!ok) return util::Error::New("encryption failed");
    return inner_->Write(sealed_);
  }

  std::unique_ptr<ObjectWriter> inner_;
  Aead aead_;
  uint64_t counter_ = 0;
  std::string plain_;   // at most one chunk not yet sealed
  std::string sealed_;  // the chunk being written
};

// --- Reading. ---

class AgeReader final : public ObjectReader {
 public:
  AgeReader(std::unique_ptr<ObjectReader> inner, const Key& payloadKey, uint64_t start,
            std::string name)
      : inner_(std::move(inner)), aead_(payloadKey), start_(start), name_(std::move(name)) {}
  ~AgeReader() override { Wipe<std::string> w{plain_}; }

  // Works out the chunks from the size and authenticates the final one.
  util::Error Init() {
    // Does not underflow, because OpenReader has checked that the data reaches the end of the
    // nonce, where start_ points.
    const uint64_t sealed = inner_->size() - start_;
    if (sealed == 0) return Damaged("it holds no payload");
    // Rounds up to whole chunks. A sealed length of 65569 gives 2 chunks, the last of 17 bytes,
    // and a plaintext size of 65536 + 1 = 65537.
    chunks_ = (sealed + kSealed - 1) / kSealed;
    lastSealed_ = sealed - (chunks_ - 1) * kSealed;
    // The last chunk must at least hold a tag. A bare tag is valid only as the sole chunk, since a
    // writer flags its last full chunk instead of adding an empty one.
    if (lastSealed_ < kTag || (chunks_ > 1 && lastSealed_ == kTag)) {
      return Damaged("it ends in a partial chunk");
    }
    size_ = (chunks_ - 1) * kChunk + (lastSealed_ - kTag);
    // Opening the last chunk first proves that the data really ends here: if whole chunks were cut
    // off, the new final one was sealed without the last-chunk flag and fails. Only then can size_
    // be believed.
    return Load(chunks_ - 1);
  }

  uint64_t size() const override { return size_; }

  util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    // Stops at the end of the plaintext, so a read past it returns fewer bytes, or 0. A request
    // may span chunks; each round copies up to the end of one.
    while (done < n && offset + done < size_) {
      const uint64_t pos = offset + done;
      const uint64_t chunk = pos / kChunk;
      // Small sequential reads are served from plain_, so a chunk is not decrypted again for each
      // call.
      if (chunk != loaded_) {
        if (util::Error err = Load(chunk)) return err;
      }
      const size_t in = static_cast<size_t>(pos - chunk * kChunk);
      const size_t k = std::min(n - done, plain_.size() - in);
      std::memcpy(buf + done, plain_.data() + in, k);
      done += k;
    }
    return done;
  }

 private:
  util::Error Damaged(const std::string& why) {
    return Fail(Failure::kPayload, name_ + ": damaged or changed (" + why + ")");
  }

  // Decrypts chunk `i` into plain_, reading ciphertext ahead in large pieces.
  util::Error Load(uint64_t i) {
    // Marks plain_ as holding no chunk until this load succeeds. Otherwise, after a failure,
    // ReadAt could take the emptied buffer for the earlier chunk.
    loaded_ = UINT64_MAX;
    const size_t len = i + 1 == chunks_ ? static_cast<size_t>(lastSealed_) : kSealed;
    // A window starts at the chunk asked for and reaches up to 128 chunks forward. Sequential
    // reading thus goes to storage once per 8 MiB, while stepping backwards fetches anew for each
    // chunk before the window.
    if (i < windowFirst_ || i >= windowFirst_ + windowChunks_) {
      const uint64_t count = std::min<uint64_t>(kReadChunks, chunks_ - i);
      // All chunks but the last are full size, so only a window that reaches the end counts the
      // shorter last chunk.
      const uint64_t bytes = (count - 1) * kSealed + (i + count == chunks_ ? lastSealed_ : kSealed);
      window_.resize(static_cast<size_t>(bytes));
      util::Result<size_t> got = inner_->ReadAt(start_ + i * kSealed, window_.data(), bytes);
      if (!got.ok()) return got.error();
      if (*got != bytes) return Damaged("it ended early");
      windowFirst_ = i;
      windowChunks_ = count;
    }
    std::string_view sealed(window_.data() + (i - windowFirst_) * kSealed, len);
    uint8_t nonce[12];
    ChunkNonce(i, i + 1 == chunks_, nonce);
    if (!aead_.Open(nonce, sealed, plain_)) {
      return Damaged(i + 1 == chunks_ ? "its last chunk does not authenticate: truncated or changed"
                                      : "chunk " + std::to_string(i + 1) + " of " +
                                            std::to_string(chunks_) + " does not authenticate");
    }
    loaded_ = i;
    return {};
  }

  std::unique_ptr<ObjectReader> inner_;
  Aead aead_;
  const uint64_t start_;  // offset of the first chunk
  const std::string name_;
  uint64_t chunks_ = 0;
  uint64_t lastSealed_ = 0;  // ciphertext bytes of the last chunk
  uint64_t size_ = 0;
  std::string window_;  // ciphertext of chunks [windowFirst_, windowFirst_ + windowChunks_)
  uint64_t windowFirst_ = 0;
  uint64_t windowChunks_ = 0;
  std::string plain_;  // the plaintext of chunk loaded_
  // UINT64_MAX means none; no real chunk has that number.
  uint64_t loaded_ = UINT64_MAX;
};

// The lines of `text` without their line ends, numbered from 1.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Blank lines are kept so that index + 1 is the true line number, but a final line feed adds no
  // extra line: "a\n\nb\n" gives "a", "", "b". The views point into `text`, which must outlive
  // them.
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view l = text.substr(0, lf);
    if (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back(l);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

int FailureOf(const util::Error& err) {
  if (!err || err.kind() != util::ErrorKind::kPlain) return 0;
  const int c = err.code();
  // Gives 0 for success, for errors of another kind and for codes outside this range. A Failure
  // numbered outside kHeader to kPayload would therefore be lost here.
  return c >= static_cast<int>(Failure::kHeader) && c <= static_cast<int>(Failure::kPayload) ? c
                                                                                             : 0;
}

// Runs for each copy of an Identity, so vectors and temporaries wipe their secrets as they are
// destroyed.
Identity::~Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

util::Result<Recipient> Identity::ToRecipient() const {
  Recipient r;
  if (!X25519Public(secret_, r.key)) return util::Error::New("X25519 key derivation failed");
  return r;
}

// Finds the secret-key prefix anywhere and in any case, so a mistyped, cut or embedded key is
// noticed though it would not parse. Callers use it to keep such text out of their messages.
bool MayHoldSecretKey(std::string_view text) {
  constexpr std::string_view kMark = "age-secret-key-";
  // Written as a sum because text.size() - kMark.size() would wrap around for a text shorter than
  // the mark.
  for (size_t i = 0; i + kMark.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kMark.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == kMark[k]) {
      ++k;
    }
    if (k == kMark.size()) return true;
  }
  return false;
}

util::Result<Recipient> ParseRecipient(std::string_view text) {
  auto d = Bech32Decode(text);
  // Bech32Decode accepts an all-upper-case string and returns its prefix in lower case, so that
  // form has to be refused here by looking at the original text.
  if (!d || d->first != "age" || d->second.size() != 32 || text.starts_with("AGE")) {
    if (MayHoldSecretKey(text)) return util::Error::New(std::string(kIdentityNotRecipient));
    // Quoted only when it has the shape of a public key: anything else may be a secret.
    const bool quotable = text.starts_with("age1") && text.size() <= 100 &&
                          std::all_of(text.begin(), text.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                          });
    return util::Error::New((quotable ? "\"" + std::string(text) + "\" is " : std::string()) +
                            "not an age recipient (age1..., as age-keygen prints it)");
  }
  Recipient r;
  std::memcpy(r.key.data(), d->second.data(), 32);
  return r;
}

util::Result<Identity> ParseIdentity(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d || d->first != "age-secret-key-" || d->second.size() != 32) {
    // The text may have been a real secret under another prefix or of another length, so the
    // decoded bytes are wiped even though they are refused.
    if (d) OPENSSL_cleanse(d->second.data(), d->second.size());
    return util::Error::New("not an age identity (AGE-SECRET-KEY-1..., as age-keygen writes it)");
  }
  std::array<uint8_t, 32> secret;
  std::memcpy(secret.data(), d->second.data(), 32);
  OPENSSL_cleanse(d->second.data(), d->second.size());
  Identity id(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return id;
}

std::string FormatRecipient(const Recipient& r) {
  return Bech32Encode("age", r.key.data(), r.key.size());
}

// Encodes with the lower-case prefix, over which the checksum is defined, and then raises the
// whole string; digits and dashes stay as they are. The returned text is the secret key, and
// wiping it is up to the caller.
std::string FormatIdentity(const Identity& id) {
  std::string s = Bech32Encode("age-secret-key-", id.secret().data(), id.secret().size());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

util::Result<Identity> NewIdentity() {
  std::array<uint8_t, 32> secret;
  // Any 32 random bytes will do: X25519 fixes the bits it needs in the scalar when the key is
  // used.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return util::Error::New("the random source failed");
  }
  Identity id(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return id;
}

util::Result<std::vector<Recipient>> ReadRecipientsFile(const std::string& path) {
  // Tested before anything else because the path is repeated in the error messages below, where a
  // key pasted in its place would be shown.
  if (MayHoldSecretKey(path)) {
    return util::Error::New(
        "recipients file: the name given is a secret key (an identity), not "
        "a file name; give the file of its public keys");
  }
  // Read as a secret: a key file given here by mistake is wiped like one.
  util::Result<std::string> text = util::ReadSecretFile(path);
  if (!text.ok()) return util::Error::New("recipients file " + text.error().message());
  Wipe<std::string> wipe{*text};
  std::vector<Recipient> out;
  const std::vector<std::string_view> lines = Lines(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = Trim(lines[i]);
    // Blank lines and comments are skipped, which lets the comment lines that age-keygen writes
    // stay in the file.
    if (l.empty() || l.starts_with('#')) continue;
    util::Result<Recipient> r = ParseRecipient(l);
    // One bad line refuses the whole file. Skipping it would encrypt without that recipient, who
    // would find out only when decryption fails.
    if (!r.ok()) {
      // The line is never quoted: it may be key material.
      return util::Error::New(path + ": line " + std::to_string(i + 1) + " " +
                              (MayHoldSecretKey(l)
                                   ? "is " + std::string(kIdentityNotRecipient)
                                   : std::string("is not an age recipient (age1..., as "
                                                 "age-keygen prints it)")));
    }
    out.push_back(*r);
  }
  // A file of nothing but comments is an error, so an emptied list is noticed here.
  if (out.empty()) return util::Error::New(path + ": no recipients in the file");
  return out;
}

util::Result<std::vector<Identity>> ReadIdentityFile(const std::string& path) {
  if (MayHoldSecretKey(path)) {
    return util::Error::New(
        "identity file: the name given is a secret key itself, not a file "
        "name; give the file that holds it");
  }
  util::Result<std::string> text = util::ReadSecretFile(path);
  if (!text.ok()) return util::Error::New("identity file " + text.error().message());
  Wipe<std::string> wipe{*text};
  std::vector<Identity> out;
  const std::vector<std::string_view> lines = Lines(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = Trim(lines[i]);
    if (l.empty() || l.starts_with('#')) continue;
    util::Result<Identity> id = ParseIdentity(l);
    if (!id.ok()) {
      // The message from ParseIdentity does not quote its input, so adding it shows no key
      // material.
      return util::Error::New(path + ": line " + std::to_string(i + 1) + ": " +
                              id.error().message());
    }
    out.push_back(*id);
  }
  if (out.empty()) return util::Error::New(path + ": no identities in the file");
  return out;
}

// Keeps the order given, keys before files, and does not remove duplicates: a key listed twice
// gets two stanzas. With no keys and no files it returns an empty list, which NewWriter refuses.
util::Result<std::vector<Recipient>> CollectRecipients(const std::vector<std::string>& keys,
                                                       const std::vector<std::string>& files) {
  std::vector<Recipient> out;
  for (const std::string& k : keys) {
    util::Result<Recipient> r = ParseRecipient(k);
    if (!r.ok()) return util::Error::New("-r: " + r.error().message());
    out.push_back(*r);
  }
  for (const std::string& f : files) {
    util::Result<std::vector<Recipient>> rs = ReadRecipientsFile(f);
    if (!rs.ok()) return rs.error();
    out.insert(out.end(), rs->begin(), rs->end());
  }
  return out;
}

util::Result<std::unique_ptr<ObjectWriter>> NewWriter(std::unique_ptr<ObjectWriter> inner,
                                                      const std::vector<Recipient>& recipients) {
  // Aborts the inner writer on each early failure, so no half-written object is committed. It uses
  // `inner` by reference and so must not be called once `inner` has been moved into the AgeWriter.
  auto fail = [&](const std::string& what) -> util::Error {
    inner->Abort();
    return util::Error::New("encryption: " + what);
  };
  if (recipients.empty()) return fail("no recipients");
  std::array<uint8_t, kFileKey> fileKey;
  std::array<uint8_t, kNonce> nonce;
  Wipe<std::array<uint8_t, kFileKey>> wipe{fileKey};
  if (RAND_bytes(fileKey.data(), kFileKey) != 1 || RAND_bytes(nonce.data(), kNonce) != 1) {
    return fail("the random source failed");
  }
  const std::string_view fk(reinterpret_cast<const char*>(fileKey.data()), kFileKey);

  std::string header(kVersionLine);
  header += '\n';
  for (const Recipient& r : recipients) {
    // A new ephemeral key pair for each recipient. Its secret is wiped at the end of the round,
    // and only the public share goes into the header.
    Key eph, share, shared, wrap;
    Wipe<Key> w1{eph}, w2{shared}, w3{wrap};
    if (RAND_bytes(eph.data(), static_cast<int>(eph.size())) != 1) {
      return fail("the random source failed");
    }
    if (!X25519Public(eph, share) || !X25519Shared(eph, r.key.data(), shared)) {
      return fail("a recipient is not a usable X25519 key");
    }
    const std::string salt(View(share).data(), 32);
    if (!Hkdf(View(shared), salt + std::string(reinterpret_cast<const char*>(r.key.data()), 32),
              kX25519Info, wrap)) {
      return fail("key derivation failed");
    }
    std::string body;
    if (!Aead(wrap).Seal(kZeroNonce, fk, body)) return fail("sealing the file key failed");
    header += "-> X25519 " + B64Encode(share.data(), share.size()) + "\n";
    // The body (32 bytes, 43 columns) fits one line shorter than 64: the stanza's last.
    header += B64Encode(reinterpret_cast<const uint8_t*>(body.data()), body.size()) + "\n";
  }
  // The MAC is computed over the text up to and including these dashes, so they are added before
  // HeaderMac runs and the space and MAC after it.
  header += "---";
  Key mac, payloadKey;
  Wipe<Key> w4{payloadKey};
  if (!HeaderMac(fk, header, mac) ||
      !Hkdf(fk, std::string_view(reinterpret_cast<const char*>(nonce.data()), kNonce), "payload",
            payloadKey)) {
    return fail("key derivation failed");
  }
  header += " " + B64Encode(mac.data(), mac.size()) + "\n";
  // The nonce follows as 16 raw bytes, not covered by the header MAC; changing it yields another
  // payload key, under which the chunks fail. With one recipient the header is 168 bytes, so the
  // first chunk starts at offset 184.
  header.append(reinterpret_cast<const char*>(nonce.data()), kNonce);
  if (util::Error err = inner->Write(header)) {
    inner->Abort();
    return err;
  }
  return std::unique_ptr<ObjectWriter>(new AgeWriter(std::move(inner), payloadKey));
}

util::Result<std::unique_ptr<ObjectReader>> OpenReader(std::unique_ptr<ObjectReader> inner,
                                                       const std::vector<Identity>& identities,
                                                       const std::string& name) {
  // The header is read in growing pieces until it ends (most are a few hundred bytes).
  std::string head;
  std::optional<Header> h;
  // Pieces of 4, 16, 64 and 256 KiB and then 1 MiB, each read again from offset 0. At 1 MiB
  // ParseHeader stops asking for more, so the loop ends, and it is left by `break` only with a
  // header in `h`.
  for (size_t want = 4096;; want *= 4) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, inner->size()));
    head.resize(n);
    util::Result<size_t> got = inner->ReadAt(0, head.data(), n);
    if (!got.ok()) return got.error();
    head.resize(*got);
    // Fewer bytes than asked is the end of the data, whatever the size said: a file cut short
    // after it was opened must end the search, not repeat it.
    const bool ended = *got < n || *got >= inner->size();
    util::Result<std::optional<Header>> parsed = ParseHeader(head, ended, name);
    if (!parsed.ok()) return parsed.error();
    if (parsed->has_value()) {
      h = std::move(**parsed);
      break;
    }
  }
  // Guarantees that the payload offset lies within the data, which AgeReader::Init relies on when
  // it subtracts.
  if (inner->size() < h->length + kNonce) {
    return Fail(Failure::kHeader, name +
                                      ": not a readable age file (its payload nonce is cut "
                                      "short)");
  }
  util::Result<std::string> fileKey = Unwrap(*h, identities, name);
  if (!fileKey.ok()) return fileKey.error();
  Wipe<std::string> wipe{*fileKey};
  Key mac, payloadKey;
  Wipe<Key> w{payloadKey};
  // The MAC key depends on the file key, so this can only follow Unwrap. It is done before any
  // payload is read, so changes to the header are reported as such.
  if (!HeaderMac(*fileKey, std::string_view(head).substr(0, h->macEnd), mac)) {
    return util::Error::New(name + ": key derivation failed");
  }
  // Compares in constant time. ParseHeader has made sure that the stored MAC has 32 bytes, the
  // length compared.
  if (CRYPTO_memcmp(mac.data(), h->mac.data(), mac.size()) != 0) {
    return Fail(Failure::kMac, name + ": its header was changed (the header MAC does not match)");
  }
  std::string nonce(kNonce, '\0');
  util::Result<size_t> got = inner->ReadAt(h->length, nonce.data(), kNonce);
  if (!got.ok()) return got.error();
  if (*got != kNonce) return Fail(Failure::kHeader, name + ": its payload nonce is cut short");
  if (!Hkdf(*fileKey, nonce, "payload", payloadKey)) {
    return util::Error::New(name + ": key derivation failed");
  }
  // Takes over `inner`, so all reads of header and nonce must come before this line.
  auto reader = std::make_unique<AgeReader>(std::move(inner), payloadKey, h->length + kNonce, name);
  // A truncated file or a damaged last chunk is reported here, when the file is opened. Damage in
  // other chunks shows only when ReadAt reaches them.
  if (util::Error err = reader->Init()) return err;
  return std::unique_ptr<ObjectReader>(std::move(reader));
}

}  // namespace quarndb::cli::age

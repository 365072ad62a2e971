// Encryption of backup archives in the age file format (age-encryption.org/v1), for X25519
// recipients: a textual header wrapping a random 16-byte file key for every recipient, then the
// payload in chunks of 64 KiB, each sealed with ChaCha20-Poly1305 under a key derived from the
// file key, the last one flagged. Files written here open with the reference tool (`age -d -i`)
// and files it writes for X25519 recipients open here.
//
// Writing streams: one chunk in memory at a time, nothing unencrypted reaches the storage.
// Reading is random access (a zip archive is read from its end): the header is authenticated and
// the final chunk checked when the file is opened, every other chunk when it is read. A reader
// never hands out bytes that did not authenticate.
//
// Messages never hold key material: they name the file and what is wrong with it.
//
// Thread-safety: recipients and identities are plain values; a writer or reader is used by one
// thread at a time, like those it wraps.
#ifndef QUARNDB_CLI_AGE_H_
#define QUARNDB_CLI_AGE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/storage.h"
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::cli::age {

// The suffix of an encrypted object's name.
inline constexpr std::string_view kSuffix = ".age";

// What kind of fault made a file fail to open or read; the code() of the errors of OpenReader
// and of the readers it returns (0 for faults of the storage underneath).
enum class Failure {
  kHeader = 1,  // not an age file, an unsupported version, or a malformed header
  kNoMatch,     // well formed, but no identity given opens any of its recipient stanzas
  kMac,         // the file key opened, but the header was changed (its MAC does not match)
  kPayload,     // a chunk does not authenticate: truncated, changed, reordered, extended
};

// The kind of an error of this module, or 0 when it is none of them.
int FailureOf(const util::Error& err);

// An X25519 public key, "age1..." in Bech32.
struct Recipient {
  std::array<uint8_t, 32> key{};
};

// An X25519 secret key, "AGE-SECRET-KEY-1..." in Bech32. Wiped on destruction.
class Identity {
 public:
  Identity() = default;
  explicit Identity(const std::array<uint8_t, 32>& secret) : secret_(secret) {}
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  const std::array<uint8_t, 32>& secret() const { return secret_; }
  // The recipient that encrypts to this identity.
  util::Result<Recipient> ToRecipient() const;

 private:
  std::array<uint8_t, 32> secret_{};
};

// Parses "age1..." (lower case, as age-keygen prints it). Errors quote the text only when it
// has the shape of a public key; an identity given instead is named as one, never quoted.
[[nodiscard]] util::Result<Recipient> ParseRecipient(std::string_view text);
// Parses "AGE-SECRET-KEY-1...". Errors never quote the text.
[[nodiscard]] util::Result<Identity> ParseIdentity(std::string_view text);

// Whether `text` holds, or may hold, a secret key ("AGE-SECRET-KEY-1...", in any case): such
// text is never put in a message, a manifest or any other output.
bool MayHoldSecretKey(std::string_view text);

std::string FormatRecipient(const Recipient& r);
std::string FormatIdentity(const Identity& id);
// A new identity from the system's random source.
[[nodiscard]] util::Result<Identity> NewIdentity();

// The recipients of a file: one "age1..." a line; blank lines and lines starting with '#' are
// skipped. Errors name the file and line, never what the line holds.
[[nodiscard]] util::Result<std::vector<Recipient>> ReadRecipientsFile(const std::string& path);
// The identities of a file as age-keygen writes it: "AGE-SECRET-KEY-1..." lines, '#' comments.
// Errors name the file and line, never what the line holds. What was read is wiped.
[[nodiscard]] util::Result<std::vector<Identity>> ReadIdentityFile(const std::string& path);

// The recipients given on a command line: `keys` ("age1...") and the lines of the files
// `files`, in that order. Errors name the key or the file and line.
[[nodiscard]] util::Result<std::vector<Recipient>> CollectRecipients(
    const std::vector<std::string>& keys, const std::vector<std::string>& files);

// Wraps `inner`: what is written goes through encrypted for every one of `recipients` (at
// least one). Commit seals the final chunk, then commits `inner` and returns its digest (the
// encrypted object's size and SHA-256).
[[nodiscard]] util::Result<std::unique_ptr<ObjectWriter>> NewWriter(
    std::unique_ptr<ObjectWriter> inner, const std::vector<Recipient>& recipients);

// Opens the age file read through `inner` with `identities`: parses and authenticates its
// header, opens the payload and checks that it ends in a valid final chunk. The reader gives
// the decrypted bytes. `name` is how messages call the file.
[[nodiscard]] util::Result<std::unique_ptr<ObjectReader>> OpenReader(
    std::unique_ptr<ObjectReader> inner, const std::vector<Identity>& identities,
    const std::string& name);

}  // namespace quarndb::cli::age

#endif  // QUARNDB_CLI_AGE_H_

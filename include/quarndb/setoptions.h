/// @file
/// Write options: how the writes of a collection store documents (write mode, time to live,
/// server-side time-out, extended metadata, pooling). The writes read them through the SetOptions
/// interface; WriteOptions is the value type to use:
///
/// @code{.cpp}
///   coll->Set(quarndb::WriteOptions().WithTTL(std::chrono::hours(1)), doc);
/// @endcode
///
/// Thread-safety: the getters may run concurrently; the builders (With*) change the options in
/// place and need them to themselves.
#ifndef QUARNDB_QUARNDB_SETOPTIONS_H_
#define QUARNDB_QUARNDB_SETOPTIONS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <quarndb/util/encdec.h>
#include <quarndb/util/error.h>
#include <quarndb/util/value.h>

namespace quarndb {

/// The write mode. The client sends the number (narrowed to 32 bits) and gives it no meaning of
/// its own; the server interprets it. The reference server stores every mode alike: a document
/// replaces the one with the same identifier.
enum SetMode : int64_t {
  SetModeDefault = 0,
  /// Ask the server not to replace an existing document; reported by IsInsert().
  SetModeInsert = 1,
};

/// How a write stores documents, as the writes read it; WriteOptions is the value type.
class SetOptions {
 public:
  virtual ~SetOptions() = default;

  /// The extended metadata stored with every document written: the text of one JSON value, or
  /// empty for none. Sent unchanged.
  virtual std::string ExtMeta() const = 0;
  /// Whether the mode is SetModeInsert.
  virtual bool IsInsert() const = 0;
  /// Whether a single write may be pooled by the server with others.
  virtual bool IsPooled() const = 0;
  /// The write mode (SetModeDefault unless WithMode chose another).
  virtual SetMode Mode() const = 0;
  /// Time to live of the documents written; zero or negative: they never expire.
  virtual std::chrono::nanoseconds TTL() const = 0;
  /// Time-out of the write. Greater than zero: the write's deadline (nested inside the handle's)
  /// and the time the server may spend on it. Zero or negative: none.
  virtual std::chrono::nanoseconds Timeout() const = 0;

  /// Builders: each changes these options and returns them, so calls chain.
  /// The extended metadata as the JSON encoding of `v` (absent: JSON null).
  virtual SetOptions& WithExtMeta(const util::Value& v) = 0;
  /// The extended metadata as given (not examined).
  virtual SetOptions& WithExtMetaJSON(std::string jsonb) = 0;
  /// The write mode, sent as it is.
  virtual SetOptions& WithMode(SetMode mode) = 0;
  /// Asks the server to pool single writes.
  virtual SetOptions& WithSetPool() = 0;
  /// The time to live of the documents written (see TTL).
  virtual SetOptions& WithTTL(std::chrono::nanoseconds ttl) = 0;
  /// The time-out of the write (see Timeout).
  virtual SetOptions& WithTimeout(std::chrono::nanoseconds timeout) = 0;
};

/// The write options of the library: a small copyable value. Defaults: mode 0, no time to live,
/// no time-out, no extended metadata, not pooled.
class WriteOptions final : public SetOptions {
 public:
  WriteOptions() = default;

  std::string ExtMeta() const override { return extMeta_; }
  bool IsInsert() const override { return mode_ == SetModeInsert; }
  bool IsPooled() const override { return pooled_; }
  SetMode Mode() const override { return mode_; }
  std::chrono::nanoseconds TTL() const override { return ttl_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }

  /// When `v` cannot be encoded (a complex number, NaN, a time outside years 0..9999) the
  /// extended metadata stays as it was and Err() reports the encoder's error; the writes then
  /// return that error and send nothing.
  WriteOptions& WithExtMeta(const util::Value& v) override;
  /// The same for any value with a JSON form (util::EncodeJSON).
  template <typename T>
  WriteOptions& WithExtMetaOf(const T& v) {
    util::Result<std::string> text = util::EncodeJSON(v);
    if (!text.ok()) {
      err_ = text.error();
      return *this;
    }
    return WithExtMetaJSON(std::move(*text));
  }
  WriteOptions& WithExtMetaJSON(std::string jsonb) override;
  WriteOptions& WithMode(SetMode mode) override;
  WriteOptions& WithSetPool() override;
  WriteOptions& WithTTL(std::chrono::nanoseconds ttl) override;
  WriteOptions& WithTimeout(std::chrono::nanoseconds timeout) override;

  /// The error of the last WithExtMeta that failed; null when none failed since the last
  /// successful WithExtMeta or WithExtMetaJSON.
  const util::Error& Err() const { return err_; }

 private:
  SetMode mode_ = SetModeDefault;
  std::chrono::nanoseconds ttl_{0};
  std::chrono::nanoseconds timeout_{0};
  std::string extMeta_;
  bool pooled_ = false;
  util::Error err_;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_SETOPTIONS_H_

/*
 * Setters that store a write option and return the object, so that calls can be chained.
 */
#include <quarndb/setoptions.h>

namespace quarndb {

WriteOptions& WriteOptions::WithExtMeta(const util::Value& v) { return WithExtMetaOf(v); }

WriteOptions& WriteOptions::WithExtMetaJSON(std::string jsonb) {
  extMeta_ = std::move(jsonb);
  // An error kept from an earlier value no longer applies once the text is replaced.
  err_ = {};
  return *this;
}

WriteOptions& WriteOptions::WithMode(SetMode mode) {
  mode_ = mode;
  return *this;
}

WriteOptions& WriteOptions::WithSetPool() {
  pooled_ = true;
  return *this;
}

WriteOptions& WriteOptions::WithTTL(std::chrono::nanoseconds ttl) {
  ttl_ = ttl;
  return *this;
}

WriteOptions& WriteOptions::WithTimeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  return *this;
}

}  // namespace quarndb

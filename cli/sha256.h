// SHA-256 computed piece by piece, for archives digested while they stream.
//
// Thread-safety: one thread at a time per object.
#ifndef QUARNDB_CLI_SHA256_H_
#define QUARNDB_CLI_SHA256_H_

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quarndb::cli {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far, in lower-case hexadecimal; call once.
  std::string FinalHex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_SHA256_H_

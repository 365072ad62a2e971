// Query conditions as the server evaluates them: the JSON array of condition objects carried
// in the `conds` field of Get and Find requests, decoded once and matched against each
// document's JSON.
//
// Thread-safety: a Query never changes after Parse; Matches may run on any number of threads.
#ifndef QUARNDB_SERVER_RPC_QUERY_H_
#define QUARNDB_SERVER_RPC_QUERY_H_

#include <memory>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::server {

class Query {
 public:
  // Decodes `conds`: empty or the JSON null means no condition (every document matches);
  // otherwise a JSON array of condition objects. With `all` a document must meet every
  // condition, otherwise one suffices. Errors: INVALID_ARGUMENT naming what is wrong.
  [[nodiscard]] static util::Result<Query> Parse(std::string_view conds, bool all);

  // Whether the document JSON `doc` meets the query.
  bool Matches(std::string_view doc) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  bool all_ = true;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_QUERY_H_

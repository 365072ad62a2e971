// The finder of the client: builds one Find request from its settings and turns the streamed
// answer into a cursor. See quarndb/finder.h for the contract.
#ifndef QUARNDB_CLIENT_CLIENTFINDER_H_
#define QUARNDB_CLIENT_CLIENTFINDER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarndb.grpc.pb.h"
#include <quarndb/client/clientoptions.h>
#include <quarndb/finder.h>

namespace quarndb::client {

class cliFinder final : public Finder {
 public:
  cliFinder(std::shared_ptr<::QuarnDBService::Stub> gcli, std::string cliId, std::string db,
            std::string coll, std::chrono::nanoseconds timeout,
            std::chrono::nanoseconds streamIdleTimeout = {});

  cliFinder& AddConditions(std::span<const std::shared_ptr<cond::Condition>> conds) override;
  using Finder::AddConditions;
  // Appends the one condition `c`.
  cliFinder& AddCondition(std::shared_ptr<cond::Condition> c);
  cliFinder& Limit(int64_t l) override;
  cliFinder& MatchAll() override;
  cliFinder& MatchAny() override;
  util::Result<std::shared_ptr<Cursor>> Run() const override;
  cliFinder& Scan() override;
  cliFinder& Skip(int64_t o) override;
  cliFinder& SortBy(std::string sortyBy, SortOrder ord) override;
  cliFinder& Timeout(std::chrono::nanoseconds d) override;
  cliFinder& WithConditionValues(std::string field, std::string_view op,
                                 std::span<const util::Value> vals) override;
  // Repeats Run's query as `policy` says when it fails with UNAVAILABLE: the reply is gathered
  // whole before Run returns, so a query is repeated even after part of its reply arrived.
  cliFinder& SetRetryPolicy(std::optional<RetryPolicy> policy);

 private:
  // One Find call under `timeout` (the stall bound as the client's): the joined reply text.
  util::Result<std::string> Receive(const FindReq& req, std::chrono::nanoseconds timeout) const;

  std::shared_ptr<::QuarnDBService::Stub> gcli_;
  std::string cliId_;
  std::string db_;
  std::string coll_;
  int64_t o_ = 0;
  int64_t l_ = 0;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds idle_;  // the client's stall bound of streams; zero: none
  std::vector<std::shared_ptr<cond::Condition>> conds_;
  bool all_ = true;
  bool scan_ = false;
  std::string sortyBy_;
  SortOrder sortDir_ = SortNone;
  std::optional<RetryPolicy> retry_;
};

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENTFINDER_H_

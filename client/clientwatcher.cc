#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "client/internal/clientimpl.h"
#include "client/internal/rpc.h"
#include "client/internal/watcher.h"
#include <quarndb/client/clientwatcher.h>
#include <quarndb/client/errors.h>
#include <quarndb/util/signal.h>
#include <quarndb/util/uid.h>

namespace quarndb::client {

namespace internal {

namespace {

// Pause after a failed subscription or receive.
constexpr std::chrono::seconds kPause{1};
// How long a replaced stream may take to deliver what it still carries once its successor
// is open; then it is cancelled.
constexpr std::chrono::seconds kDrainLimit{2};
// How long a stream opened after a break must stay open (on a ready connection) before the
// watcher reports it resumed: a server that refuses the subscription ends it well before.
constexpr std::chrono::seconds kSettle{1};

}  // namespace

// What a watcher's task uses. Shared by the watcher, its task and the context hook, so nothing
// the task touches is freed under it.
struct watchState {
  std::string uid;
  std::shared_ptr<::NotificationService::Stub> scli;
  std::shared_ptr<const util::Signal> closing;  // the client's closing signal
  std::shared_ptr<const util::Context> ctx;
  int64_t lim = 0;  // iterations per stream, NotChanSize
  SubscribeReq subReq;
  util::Signal stopWatching;
  std::atomic<int32_t> isStopped{0};
  std::shared_ptr<util::Queue<Notification>> notChan;
  uint64_t ctxHook = 0;
  std::shared_ptr<grpc::Channel> channel;  // to see whether a new stream's connection is ready

  // Stream status reports. The callback runs under reportMu, so calls never overlap, and not
  // at all once reportsEnded is set at the end of the task.
  WatchStatusFunc onStatus;  // may be empty
  util::Mutex reportMu;
  uint64_t streams QUARNDB_GUARDED_BY(reportMu) = 0;  // streams opened so far
  uint64_t live QUARNDB_GUARDED_BY(reportMu) = 0;     // number of the open stream; 0: none
  bool down QUARNDB_GUARDED_BY(reportMu) = false;     // kBroken reported, kResumed not yet
  std::chrono::steady_clock::time_point downSince QUARNDB_GUARDED_BY(reportMu);
  std::chrono::steady_clock::time_point liveSince QUARNDB_GUARDED_BY(reportMu);
  bool reportsEnded QUARNDB_GUARDED_BY(reportMu) = false;

  util::Signal wake;  // closed by Halt: ends a pause at once
  util::Mutex mu;
  std::vector<std::shared_ptr<grpc::ClientContext>> calls QUARNDB_GUARDED_BY(mu);
  bool halted QUARNDB_GUARDED_BY(mu) = false;

  bool stopped() const { return isStopped.load() == 1; }
  bool mustEnd() const { return stopWatching.Closed() || closing->Closed() || ctx->Done(); }

  void Halt() {
    {
      util::MutexLock lock(mu);
      halted = true;
      for (const auto& c : calls) c->TryCancel();
    }
    wake.Close();
    // Readers learn that the watcher ended: they get what is queued, then nothing.
    notChan->Close();
  }

  // Makes the context of a new call and lets Halt reach it; none once halted.
  std::shared_ptr<grpc::ClientContext> NewCall() {
    auto call = std::make_shared<grpc::ClientContext>();
    if (std::optional<util::Context::Clock::time_point> d = ctx->Deadline()) {
      call->set_deadline(*d);
    }
    util::MutexLock lock(mu);
    if (halted) return nullptr;
    calls.push_back(call);
    return call;
  }

  void Forget(const std::shared_ptr<grpc::ClientContext>& call) {
    util::MutexLock lock(mu);
    calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
  }

  bool isHalted() {
    util::MutexLock lock(mu);
    return halted;
  }

  // A stream was opened: returns its number, and whether it must prove itself (settle) before
  // the watcher reports it resumed.
  std::pair<uint64_t, bool> Opened() {
    util::MutexLock lock(reportMu);
    live = ++streams;
    liveSince = std::chrono::steady_clock::now();
    return {live, down && onStatus && !reportsEnded};
  }

  // Stream `n` has shown that it works: after a break, reports the watcher resumed.
  void Settled(uint64_t n) {
    util::MutexLock lock(reportMu);
    if (!down || live != n || reportsEnded) return;
    if (channel->GetState(false) != GRPC_CHANNEL_READY) return;
    down = false;
    if (onStatus) {
      onStatus(StreamStatus{StreamStatus::Kind::kResumed, {}, liveSince - downSince});
    }
  }

  // The open stream ended with `err` while the watcher was running: reports a break, once per
  // outage.
  void Broke(const util::Error& err) {
    util::MutexLock lock(reportMu);
    live = 0;
    if (down || reportsEnded) return;
    down = true;
    downSince = std::chrono::steady_clock::now();
    if (onStatus) onStatus(StreamStatus{StreamStatus::Kind::kBroken, err, {}});
  }

  // The task ends: no report after this returns.
  void EndReports() {
    util::MutexLock lock(reportMu);
    live = 0;
    reportsEnded = true;
  }
};

namespace {

// One open subscription: its call context and stream.
struct Sub {
  std::shared_ptr<grpc::ClientContext> call;
  std::unique_ptr<grpc::ClientReader<::Notification>> stream;
};

Notification Record(const ::Notification& n) {
  return Notification{n.db(), n.coll(), n.op(), n.docid()};
}

// Ends `sub`: cancels it unless it already ended by itself, collects its status and forgets it.
grpc::Status Close(watchState& st, Sub& sub, bool cancel) {
  if (!sub.stream) return grpc::Status::OK;
  if (cancel) sub.call->TryCancel();
  grpc::Status status = sub.stream->Finish();
  st.Forget(sub.call);
  sub = Sub{};
  return status;
}

// Receives what a replaced stream still carries, in order, until the server ends it (it does
// once it sees the successor), the server stays silent for the drain limit, or the watcher is
// halted. Time spent waiting for room in the queue does not count against the limit. Returns
// false when a record could not be queued because the watcher is halted.
bool Drain(watchState& st, Sub& old) {
  ::Notification msg;
  bool ok = true;
  for (;;) {
    bool got = false;
    {
      grpc::Alarm alarm;  // cancels the call if the server says nothing for too long
      alarm.Set(std::chrono::system_clock::now() + kDrainLimit, [call = old.call](bool fired) {
        if (fired) call->TryCancel();
      });
      got = old.stream->Read(&msg);
    }
    if (!got) break;
    if (st.stopped() || !st.notChan->Push(Record(msg))) {
      ok = false;
      break;
    }
  }
  (void)Close(st, old, true);
  return ok;
}

// The pause after a break: kPause, or less when the connection is down as the pause begins. Then
// the pause ends as soon as the connection is ready again, so that the watcher subscribes again
// within moments of its server's return, not up to a pause later. On a ready connection (the
// server ended or refused the subscription) the whole pause is kept. Ends at once when halted.
void Pause(watchState& st) {
  constexpr std::chrono::milliseconds kLook{25};
  if (st.channel->GetState(true) == GRPC_CHANNEL_READY) {
    st.wake.WaitFor(kPause);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kPause;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    if (st.wake.WaitFor(std::min<std::chrono::steady_clock::duration>(kLook, until - now))) return;
    if (st.channel->GetState(true) == GRPC_CHANNEL_READY) return;
  }
}

// The receive loop of one watcher.
void Watch(const std::shared_ptr<watchState>& sp) {
  watchState& st = *sp;
  int64_t i = 0;
  Sub sub;
  uint64_t streamNo = 0;                     // the number Opened gave sub
  std::unique_ptr<grpc::Alarm> settleAlarm;  // set while a stream opened after a break settles
  for (;;) {
    if (st.mustEnd() || st.stopped()) break;
    Sub replaced;
    if (++i > st.lim) {
      replaced = std::move(sub);
      sub = Sub{};
      i = 0;
    }
    if (!sub.stream) {
      sub.call = st.NewCall();
      if (!sub.call) {  // halted
        (void)Close(st, replaced, true);
        break;
      }
      sub.stream = st.scli->Subscribe(sub.call.get(), st.subReq);
      auto [n, settle] = st.Opened();
      streamNo = n;
      if (settle) {
        // After a break: the stream counts as working once it has stayed open a while.
        settleAlarm = std::make_unique<grpc::Alarm>();
        settleAlarm->Set(std::chrono::system_clock::now() + kSettle,
                         [weak = std::weak_ptr<watchState>(sp), n = n](bool fired) {
                           if (!fired) return;
                           if (auto s = weak.lock()) s->Settled(n);
                         });
      }
      // The successor is open, so the server hands it everything the old stream has not
      // taken yet; what the old stream did take is read here, before the successor.
      if (replaced.stream && !Drain(st, replaced)) break;
    }
    ::Notification msg;
    const bool got = sub.stream->Read(&msg);
    if (settleAlarm) {
      settleAlarm.reset();  // cancels it if it has not fired
      if (got) st.Settled(streamNo);
    }
    if (!got) {
      grpc::Status status = Close(st, sub, false);
      if (!st.mustEnd() && !st.stopped() && !st.isHalted()) st.Broke(internal::FromStatus(status));
      Pause(st);
      continue;
    }
    if (st.stopped()) break;
    if (!st.notChan->Push(Record(msg))) break;  // halted while the queue was full
  }
  settleAlarm.reset();
  st.EndReports();
  (void)Close(st, sub, true);
  st.notChan->Close();  // however the task ended, its readers are not left waiting
}

}  // namespace

util::Result<std::shared_ptr<watcher>> watcher::Start(std::shared_ptr<const util::Context> ctx,
                                                      clientImpl& client, int32_t evt,
                                                      std::string db, std::string coll,
                                                      WatchStatusFunc onStatus) {
  util::Result<std::string> uid = util::UID();
  if (!uid.ok()) return uid.error();
  auto st = std::make_shared<watchState>();
  st->uid = *uid;
  st->scli = client.PubSubCli();
  st->channel = client.channel();
  st->onStatus = std::move(onStatus);
  st->closing = client.ClosingChan();
  st->ctx = ctx ? std::move(ctx) : util::Context::Background();
  st->lim = client.NotChanSize();
  st->notChan = std::make_shared<util::Queue<Notification>>(static_cast<size_t>(st->lim));
  st->subReq.set_subid(*uid);
  st->subReq.set_cliid(client.ID());
  st->subReq.set_db(std::move(db));
  st->subReq.set_coll(std::move(coll));
  st->subReq.set_event(evt);
  std::weak_ptr<watchState> weak = st;
  st->ctxHook = st->ctx->AddHook([weak] {
    if (auto s = weak.lock()) s->Halt();
  });
  auto w = std::make_shared<watcher>(st);
  client.AddTask(w);
  return w;
}

watcher::watcher(std::shared_ptr<watchState> st) : st_(std::move(st)) {
  thread_ = std::thread([st = st_] { Watch(st); });
}

watcher::~watcher() {
  Stop();
  Join();
  st_->ctx->RemoveHook(st_->ctxHook);
}

std::shared_ptr<NotificationQueue> watcher::NotChan() { return st_->notChan; }

void watcher::Stop() {
  st_->isStopped.store(1);
  st_->stopWatching.Close();
  st_->Halt();
}

const std::string& watcher::uid() const { return st_->uid; }

void watcher::Halt() { st_->Halt(); }

void watcher::Join() {
  util::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

util::Error clientImpl::Unwatch(std::string_view subID) {
  std::shared_ptr<Watcher> w = findWatcher(subID);
  if (!w) return util::Error::Coded(util::ErrorKind::kPlain, util::kNotFound, "watcher not found");
  w->Stop();
  {
    util::WriterLock lock(mu);
    auto it = watchersMap.find(subID);
    if (it != watchersMap.end() && it->second == w) watchersMap.erase(it);
  }
  // The last reference goes here, outside the lock: the watcher's task is joined.
  return {};
}

util::Result<WatchResult> clientImpl::Watch(int32_t evt, std::string db, std::string coll,
                                            WatchStatusFunc onStatus) {
  util::Result<std::shared_ptr<watcher>> w = watcher::Start(
      util::Context::Background(), *this, evt, std::move(db), std::move(coll), std::move(onStatus));
  if (!w.ok()) return w.error();
  WatchResult res{(*w)->uid(), (*w)->NotChan()};
  util::WriterLock lock(mu);
  watchersMap.emplace(res.subID, *w);
  return res;
}

std::shared_ptr<Watcher> clientImpl::findWatcher(std::string_view wid) const {
  util::ReaderLock lock(mu);
  auto it = watchersMap.find(wid);
  return it == watchersMap.end() ? nullptr : it->second;
}

}  // namespace internal

util::Result<NewWatcherResult> NewWatcher(std::shared_ptr<const util::Context> ctx,
                                          const std::shared_ptr<Client>& client, int32_t evt,
                                          std::string db, std::string coll,
                                          WatchStatusFunc onStatus) {
  auto impl = std::dynamic_pointer_cast<internal::clientImpl>(client);
  if (!impl) return WrapErr({}, "NewWatcher needs a client made by NewClient");
  util::Result<std::shared_ptr<internal::watcher>> w = internal::watcher::Start(
      std::move(ctx), *impl, evt, std::move(db), std::move(coll), std::move(onStatus));
  if (!w.ok()) return w.error();
  return NewWatcherResult{(*w)->uid(), *w, (*w)->NotChan()};
}

}  // namespace quarndb::client

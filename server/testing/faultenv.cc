#include "server/testing/faultenv.h"

#include <cerrno>

namespace quarndb::server {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class Snapshot : public FileContents {
 public:
  explicit Snapshot(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

class FaultEnv::File : public WritableFile {
 public:
  File(FaultEnv* env, std::string path, std::shared_ptr<Node> node)
      : env_(env), path_(std::move(path)), node_(std::move(node)) {}

  util::Error Append(std::string_view data) override {
    std::lock_guard<std::mutex> lock(env_->mu_);
    if (env_->appends_++ == env_->fail_append_) {
      node_->data.append(data.substr(0, data.size() / 2));
      return util::Error::System(ENOSPC, "write", path_);
    }
    node_->data.append(data);
    return {};
  }

  util::Error Sync() override {
    return env_->Flush([this]() -> util::Error {
      node_->flushed = node_->data;
      return {};
    });
  }

  util::Error Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(env_->mu_);
    node_->data.resize(size);
    return {};
  }

  const std::string& path() const override { return path_; }

 private:
  FaultEnv* env_;
  std::string path_;
  std::shared_ptr<Node> node_;
};

util::Error FaultEnv::Flush(const std::function<util::Error()>& step) {
  std::function<void(int64_t)> hook;
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = flushes_++;
    hook = hook_;
  }
  if (hook) hook(n);
  std::lock_guard<std::mutex> lock(mu_);
  if (n == fail_flush_) return util::Error::System(EIO, "fsync", "(injected)");
  return step();
}

util::Error FaultEnv::CreateDir(const std::string&) { return {}; }

bool FaultEnv::FileExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.count(path) > 0;
}

util::Result<std::unique_ptr<WritableFile>> FaultEnv::OpenAppend(const std::string& path,
                                                                 bool truncate) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node>& node = entries_[path];
  if (!node) node = std::make_shared<Node>();
  if (truncate) node->data.clear();
  return std::unique_ptr<WritableFile>(std::make_unique<File>(this, path, node));
}

util::Result<std::unique_ptr<FileContents>> FaultEnv::ReadFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return util::Error::System(ENOENT, "open", path);
  return std::unique_ptr<FileContents>(std::make_unique<Snapshot>(it->second->data));
}

util::Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(from);
  if (it == entries_.end()) return util::Error::System(ENOENT, "rename", from);
  entries_[to] = it->second;
  entries_.erase(from);
  return {};
}

util::Error FaultEnv::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(path);
  return {};
}

util::Error FaultEnv::SyncDir(const std::string& dir) {
  return Flush([&]() -> util::Error {
    for (auto it = durable_.begin(); it != durable_.end();) {
      it = Parent(it->first) == dir ? durable_.erase(it) : std::next(it);
    }
    for (const auto& [path, node] : entries_) {
      if (Parent(path) == dir) durable_[path] = node;
    }
    return {};
  });
}

std::unique_ptr<FaultEnv> FaultEnv::PowerCut(size_t keep_unflushed) const {
  auto after = std::make_unique<FaultEnv>();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, node] : durable_) {
    auto n = std::make_shared<Node>();
    n->data = node->flushed;
    // A write torn part way: some of what followed the last flush reached the disk.
    if (keep_unflushed > 0 && node->data.starts_with(node->flushed)) {
      n->data += node->data.substr(node->flushed.size(), keep_unflushed);
    }
    n->flushed = n->data;
    after->entries_[path] = n;
    after->durable_[path] = n;
  }
  return after;
}

void FaultEnv::OnFlush(std::function<void(int64_t)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void FaultEnv::FailAppend(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_append_ = appends_ + n;
}

void FaultEnv::FailFlush(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_flush_ = flushes_ + n;
}

int64_t FaultEnv::flushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

std::string FaultEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? std::string() : it->second->data;
}

void FaultEnv::SetContents(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto n = std::make_shared<Node>();
  n->data = std::move(bytes);
  n->flushed = n->data;
  entries_[path] = n;
  durable_[path] = n;
}

}  // namespace quarndb::server

// quarndb import DB COLL [FILE|-]: stores JSON lines, one document per line, as `export`
// writes them. A line is one JSON object, the document itself: its "_id" (a string, a number or
// a boolean) becomes its identifier, and a document without one is given one by the server.
// Blank lines are skipped. A line that is a document's envelope ({"meta":{"ts":..},"doc":{..}},
// as find --envelope and get --envelope print it) is refused, since it would be stored as a new
// document of that shape; with --unwrap its "doc" is stored (the metadata is not). The lines are
// sent in batches, each with one SetManyJSON, while the
// input is read, so the input may be larger than memory.
//
// The import stops at the first line that cannot be stored (malformed JSON, not an object, an
// unusable "_id", a read error): every document before that line is stored first, and the error
// names the line and the count stored.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <utility>

#include "cli/commands.h"
#include "cli/doclines.h"
#include "util/file.h"
#include <quarndb/util/json.h>

namespace quarndb::cli {
namespace {

// Each batch is one request; its documents must all arrive within this.
constexpr std::chrono::seconds kImportTimeout{60};
// A batch is sent when it holds this many bytes of documents (well below the request size a
// server takes at once) or ObjStreamChunkSize() documents, so each SetManyJSON is one message.
constexpr size_t kBatchBytes = 4 << 20;
// Lines longer than this are refused rather than held in memory.
constexpr size_t kMaxLineBytes = size_t{256} << 20;
constexpr size_t kReadBytes = 1 << 20;

struct ImportOptions {
  std::string db, coll;
  std::string file = "-";
  bool unwrap = false;  // store the "doc" of envelope lines
};

// Reads lines from a descriptor: a file opened here, or standard input (not closed).
class LineReader {
 public:
  // Opens `path`, or standard input for "-". Errors name the file.
  [[nodiscard]] util::Error Open(const std::string& path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
      name_ = "standard input";
      return {};
    }
    name_ = path;
    util::Result<util::File> f = util::File::Open(path, O_RDONLY | O_CLOEXEC);
    if (!f.ok()) return f.error();
    file_ = std::move(*f);
    fd_ = -1;
    return {};
  }

  const std::string& name() const { return name_; }
  // The number of the line last returned by Next, from 1.
  int64_t lineNo() const { return lineNo_; }

  // The next line without its end ("\n" or "\r\n"); nullopt at the end of the input. A last
  // line without an end is returned too. Errors: the read's, or a line too long.
  [[nodiscard]] util::Result<std::optional<std::string_view>> Next() {
    size_t scanned = start_;
    for (;;) {
      const size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) return Line(std::exchange(start_, nl + 1), nl);
      if (eof_) {
        if (start_ == buf_.size()) return std::optional<std::string_view>();
        return Line(std::exchange(start_, buf_.size()), buf_.size());
      }
      if (buf_.size() - start_ > kMaxLineBytes) {
        ++lineNo_;
        return util::Error::New(name_ + ": line " + std::to_string(lineNo_) + ": longer than " +
                                std::to_string(kMaxLineBytes >> 20) + " MiB");
      }
      // Lines already returned are dropped only now, once per read, not once per line.
      buf_.erase(0, start_);
      start_ = 0;
      scanned = buf_.size();
      buf_.resize(scanned + kReadBytes);
      util::Result<size_t> n = Read(buf_.data() + scanned, kReadBytes);
      buf_.resize(scanned + (n.ok() ? *n : 0));
      if (!n.ok()) return n.error();
      if (*n == 0) eof_ = true;
    }
  }

 private:
  std::optional<std::string_view> Line(size_t begin, size_t end) {
    ++lineNo_;
    if (end > begin && buf_[end - 1] == '\r') --end;
    return std::string_view(buf_).substr(begin, end - begin);
  }

  util::Result<size_t> Read(char* to, size_t size) {
    if (fd_ < 0) return file_.Read(to, size);
    for (;;) {
      const ssize_t n = ::read(fd_, to, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Error::System(errno, "read", name_);
    }
  }

  util::File file_;
  int fd_ = -1;  // standard input, not owned; -1: file_
  std::string name_;
  std::string buf_;   // what has been read and not yet dropped
  size_t start_ = 0;  // where the next line begins in buf_
  bool eof_ = false;
  int64_t lineNo_ = 0;
};

// Why `line` cannot be stored as a document, or null. The checks are those the server makes
// of every document of a batch, so that a bad line is named here rather than failing a whole
// batch there.
util::Error CheckDocument(std::string_view line) {
  constexpr util::JSONCheck kDocCheck{.max_depth = util::kMaxJSONDepth - 1,
                                      .unique_members = true,
                                      .paired_surrogates = true,
                                      .finite_numbers = true};
  if (util::Error err = util::JSONValidate(line, kDocCheck)) return err;
  if (line[line.find_first_not_of(" \t\r\n")] != '{') {
    return util::Error::New("not a JSON object");
  }
  if (!util::JSONLocate(line, "_id")) return {};  // the server gives it one
  util::PathResult id = util::JSONGet(line, "_id");
  switch (id.kind) {
    case util::JSONKind::kString:
      if (id.str.empty()) return util::Error::New("_id must not be empty");
      return {};
    case util::JSONKind::kNumber:
    case util::JSONKind::kTrue:
    case util::JSONKind::kFalse:
      return {};
    default:
      return util::Error::New("_id must be a string, a number or a boolean");
  }
}

// Whether `line`, a JSON object, is a document's envelope: a "meta" object with a "ts" and a
// "doc", and no "_id" of its own.
bool IsEnvelope(std::string_view line) {
  if (util::JSONLocate(line, "_id") || !util::JSONLocate(line, "doc")) return false;
  const util::PathResult meta = util::JSONGet(line, "meta");
  return meta.kind == util::JSONKind::kJSON && meta.raw.front() == '{' &&
         util::JSONLocate(meta.raw, "ts").has_value();
}

std::string Documents(int64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

class Importer {
 public:
  Importer(Context& ctx, std::shared_ptr<Collection> coll, std::string where, size_t chunk,
           bool unwrap)
      : ctx_(ctx),
        coll_(std::move(coll)),
        where_(std::move(where)),
        chunk_(chunk),
        unwrap_(unwrap) {}

  int Run(LineReader& in) {
    for (;;) {
      util::Result<std::optional<std::string_view>> line = in.Next();
      if (!line.ok()) return Stop(Describe(line.error()));
      if (!line->has_value()) break;
      std::string_view text = **line;
      if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;  // blank
      if (util::Error err = CheckDocument(text)) {
        return Stop(in.name() + ": line " + std::to_string(in.lineNo()) + ": " + err.message());
      }
      std::string inner;
      if (IsEnvelope(text)) {
        if (!unwrap_) {
          return Stop(in.name() + ": line " + std::to_string(in.lineNo()) +
                      ": a document's envelope {\"meta\":..,\"doc\":..} (as find or get "
                      "--envelope print it); give --unwrap to store its \"doc\"");
        }
        inner = util::JSONGet(text, "doc").raw;
        if (util::Error err = CheckDocument(inner)) {
          return Stop(in.name() + ": line " + std::to_string(in.lineNo()) +
                      ": \"doc\": " + err.message());
        }
        text = inner;
      }
      if (batch_.empty()) firstLine_ = in.lineNo();
      lastLine_ = in.lineNo();
      batchBytes_ += text.size();
      batch_.emplace_back(text);
      if (batch_.size() >= chunk_ || batchBytes_ >= kBatchBytes) {
        if (util::Error err = Send()) return Failed(err);
      }
    }
    if (util::Error err = Send()) return Failed(err);
    if (!ctx_.quiet())
      ctx_.out() << "imported " << Documents(stored_) << " into " << where_ << '\n';
    return kExitOK;
  }

 private:
  // Sends the batch; on success its documents count as stored.
  util::Error Send() {
    if (batch_.empty()) return {};
    util::Result<std::vector<std::string>> ids = coll_->SetManyJSON(WriteOptions(), batch_);
    if (!ids.ok()) return ids.error();
    stored_ += std::ssize(batch_);
    batch_.clear();
    batchBytes_ = 0;
    return {};
  }

  // A bad line or a failed read: the documents before it are stored, then the import stops.
  int Stop(const std::string& what) {
    if (util::Error err = Send()) return Failed(err);
    ctx_.ErrLine(what + "; import stopped, " + Documents(stored_) + " stored before it");
    return kExitFailure;
  }

  // The server refused the batch: which of its documents were stored is not known.
  int Failed(const util::Error& err) {
    ctx_.ErrLine(where_ + ": lines " + std::to_string(firstLine_) + "-" +
                 std::to_string(lastLine_) + ": " + Describe(err) + "; import stopped, " +
                 Documents(stored_) + " stored before these lines, which may be stored in part");
    return kExitFailure;
  }

  Context& ctx_;
  std::shared_ptr<Collection> coll_;
  const std::string where_;  // "DB/COLL"
  const size_t chunk_;
  const bool unwrap_;
  std::vector<std::string> batch_;
  size_t batchBytes_ = 0;
  int64_t firstLine_ = 0, lastLine_ = 0;  // of the batch
  int64_t stored_ = 0;
};

int RunImport(Context& ctx, const ImportOptions& o) {
  LineReader in;
  if (util::Error err = in.Open(o.file)) {
    ctx.ErrLine(Describe(err));
    return kExitFailure;
  }
  OpenedCollection opened;
  if (int rc = OpenCollection(ctx, o.db, o.coll, kImportTimeout, &opened, Outages::kRideOut))
    return rc;
  const auto chunk = static_cast<size_t>(std::max<int64_t>(opened.cli->ObjStreamChunkSize(), 1));
  return Importer(ctx, opened.coll, opened.where, chunk, o.unwrap).Run(in);
}

}  // namespace

Command AddImport(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "import",
      "store JSON lines (one document per line, as export writes them) into a collection; "
      "stops at the first bad line");
  auto o = std::make_shared<ImportOptions>();
  app->add_option("db", o->db, "database")->required()->type_name("DB");
  app->add_option("coll", o->coll, "collection")->required()->type_name("COLL");
  app->add_option("file", o->file, "where to read (default -: standard input)")
      ->type_name("FILE|-");
  app->add_flag("--unwrap", o->unwrap,
                "store the \"doc\" of lines that are envelopes (as find --envelope and get "
                "--envelope print them; their metadata is not kept), which are refused otherwise");
  return {app, [&ctx, o] { return RunImport(ctx, *o); }};
}

}  // namespace quarndb::cli

// quarndb restore FILE.zip[.age]|s3://BUCKET/PREFIX/FILE.zip[.age] [--db NAME] [--colls a,b]
// [--force] [-i IDENTITY_FILE]: verifies the archive (an encrypted one decrypted and
// authenticated whole), then restores it into the database named by --db or by the file name. A
// database that already holds documents in the collections to be restored is left alone unless
// --force is given.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <set>

#include "cli/commands.h"
#include "cli/sha256.h"
#include "cli/verify.h"

namespace quarndb::cli {
namespace {

struct RestoreOptions {
  std::string file;
  std::string db;
  std::vector<std::string> colls;
  bool force = false;
  std::string identityFile;  // -i: for an encrypted archive
};

// For a local directory given where an archive is expected: the line that says so, naming an
// archive in it to give instead; empty when `path` is not a directory.
std::string DirectoryHint(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.starts_with("s3://") || !fs::is_directory(path, ec)) return "";
  std::set<std::string> archives;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.ends_with(".zip") || name.ends_with(".zip.age")) archives.insert(name);
  }
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string hint = path + ": a directory; restore takes one archive";
  if (archives.empty()) return hint + " (DB.zip), and there is none in it; nothing restored";
  hint += " of it, such as " + dir + "/" + *archives.begin();
  if (archives.size() > 1) hint += " (" + std::to_string(archives.size()) + " in it)";
  return hint + "; nothing restored";
}

int RunRestore(Context& ctx, const RestoreOptions& o) {
  if (std::string hint = DirectoryHint(o.file); !hint.empty()) {
    ctx.ErrLine(hint);
    return kExitUsage;
  }
  util::Result<std::pair<std::unique_ptr<Storage>, std::string>> where = OpenStorageOf(o.file);
  if (!where.ok()) {
    ctx.ErrLine(Named(o.file, where.error().message()) + "; not restored");
    return kExitFailure;
  }
  Storage& storage = *where->first;
  const std::string& name = where->second;
  // Every message names the archive once, first.
  auto notRestored = [&](const util::Error& err) {
    std::string why = Describe(err);
    for (const std::string& shown : {o.file, storage.Show(name)}) {
      if (why.starts_with(shown + ": ")) why.erase(0, shown.size() + 2);
    }
    ctx.ErrLine(o.file + ": not restored: " + why);
    return kExitFailure;
  };
  const bool encrypted = IsEncryptedArchive(name);
  std::vector<age::Identity> ids;
  if (!o.identityFile.empty()) {
    util::Result<std::vector<age::Identity>> read = age::ReadIdentityFile(o.identityFile);
    if (!read.ok()) {
      ctx.ErrLine(read.error().message());
      return kExitUsage;
    }
    ids = std::move(*read);
  } else if (encrypted) {
    ctx.ErrLine(o.file + ": encrypted; give -i IDENTITY_FILE (nothing restored)");
    return kExitUsage;
  }
  const std::string plainName =
      encrypted ? name.substr(0, name.size() - age::kSuffix.size()) : name;
  std::string db = o.db;
  if (db.empty()) {
    if (plainName.size() > 4 && plainName.ends_with(".zip")) {
      db = plainName.substr(0, plainName.size() - 4);
    }
    if (db.empty()) {
      ctx.ErrLine(o.file + ": cannot tell the database from the file name; give --db NAME");
      return kExitUsage;
    }
  }

  // Nothing is sent before the whole archive has been checked.
  // An encrypted archive is authenticated whole, every chunk, before this point is passed.
  util::Result<std::optional<Manifest>> m = ManifestOf(storage);
  if (!m.ok()) return notRestored(m.error());
  const ManifestEntry* entry = m->has_value() ? (*m)->Find(name) : nullptr;
  // Opened once: what is sent below is read from this same opening, never from the name again.
  util::Result<CheckedArchive> checked = OpenCheckedArchive(storage, name, entry, ids);
  if (!checked.ok()) return notRestored(checked.error());
  const ArchiveContents* contents = &checked->summary;
  for (const std::string& c : o.colls) {
    if (std::find(contents->collections.begin(), contents->collections.end(), c) ==
        contents->collections.end()) {
      ctx.ErrLine(o.file + ": collection " + c + " is not in the archive; nothing restored");
      return kExitFailure;
    }
  }
  const std::vector<std::string>& colls = o.colls.empty() ? contents->collections : o.colls;

  // The transfer runs as long as the archive needs; no deadline unless one is given.
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing({});
  if (!cli.ok()) {
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  if (!o.force) {
    util::Result<std::vector<std::string>> dbs = (*cli)->ListDBs();
    if (!dbs.ok()) return ctx.Fail(ctx.addr() + ": listing databases", dbs.error());
    if (std::find(dbs->begin(), dbs->end(), db) != dbs->end()) {
      std::shared_ptr<client::Database> handle = (*cli)->DB(db);
      for (const std::string& c : colls) {
        util::Result<int64_t> n = handle->Count(c);
        // A collection the database does not have holds no documents.
        if (!n.ok() && util::StatusCode(n.error()) == util::kNotFound) continue;
        if (!n.ok()) return ctx.Fail("database " + db + ": counting " + c, n.error());
        if (*n > 0) {
          ctx.ErrLine("database " + db + " already has documents (" + std::to_string(*n) + " in " +
                      c + "); nothing restored, use --force to restore over them");
          return kExitFailure;
        }
      }
    }
  }
  // The archive streams from where it is kept; nothing is copied to a local file first. What
  // is sent is hashed on the way, and its last block goes only when the whole equals what was
  // checked: an archive changed in place meanwhile ends the restore, which the server then
  // drops.
  SequentialReader seq(*checked->contents);
  Sha256 sent;
  uint64_t sentBytes = 0;
  const uint64_t total = checked->contents->size();
  bool finished = false, readFailed = false;
  auto source = [&](char* buf, size_t size) -> util::Result<size_t> {
    util::Result<size_t> n = seq.Read(buf, size);
    if (!n.ok()) {
      readFailed = true;
      return n;
    }
    sent.Update(std::string_view(buf, *n));
    sentBytes += *n;
    if (!finished && (*n < size || sentBytes == total)) {
      finished = true;
      if (sent.FinalHex() != checked->sha256) {
        readFailed = true;
        return util::Error::New("changed since it was checked");
      }
    }
    return n;
  };
  util::Error err = (*cli)->RestoreDBFrom(db, source, o.colls);
  // The archive's fault rather than the server's: named as such.
  if (readFailed) return notRestored(err);
  if (err) {
    return ctx.Fail("database " + db + ": restoring " + o.file, err);
  }
  if (!ctx.quiet()) {
    ctx.out() << "restored " << Counted(std::ssize(colls), "collection");
    if (o.colls.empty()) ctx.out() << " (" << Counted(contents->documents, "document") << ")";
    ctx.out() << " of " << o.file << " into " << db << "\n";
  }
  return kExitOK;
}

}  // namespace

Command AddRestore(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "restore", "verify an archive, then restore it into its database (named after the file)");
  auto o = std::make_shared<RestoreOptions>();
  app->add_option("file", o->file,
                  "the archive, a file or an object (s3://BUCKET/PREFIX/DB.zip), encrypted or not "
                  "(DB.zip.age)")
      ->required()
      ->type_name("FILE.zip[.age]|s3://...");
  app->add_option("--db", o->db, "database to restore into (default: the file name)")
      ->type_name("NAME");
  app->add_option("--colls", o->colls, "only these collections")->delimiter(',')->type_name("a,b");
  app->add_flag("--force", o->force, "restore even when the database has documents");
  app->add_option("-i,--identity", o->identityFile,
                  "age identity file (as age-keygen writes it) for an encrypted archive "
                  "(DB.zip.age): decrypted and authenticated whole before anything is restored")
      ->type_name("IDENTITY_FILE");
  return {app, [&ctx, o] { return RunRestore(ctx, *o); }};
}

}  // namespace quarndb::cli

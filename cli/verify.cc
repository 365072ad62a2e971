// quarndb verify DIR|FILE.zip|s3://BUCKET/PREFIX[/FILE.zip]: checks a backup before it is trusted.
// One line per archive; faults go to the error stream and make the exit status 1.
#include "cli/verify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "cli/commands.h"
#include "cli/progress.h"

namespace quarndb::cli {
namespace fs = std::filesystem;

// Goes by the name alone; the bytes are not looked at.
bool IsEncryptedArchive(const std::string& name) {
  return name.ends_with(std::string(".zip") + std::string(age::kSuffix));
}

util::Result<std::unique_ptr<ObjectReader>> OpenArchive(
    Storage& storage, const std::string& name, const std::vector<age::Identity>& identities) {
  util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(name);
  // A failed open and a plain archive both go back unchanged; only an encrypted one needs the
  // steps below.
  if (!r.ok() || !IsEncryptedArchive(name)) return r;
  if (identities.empty()) {
    return util::Error::New(storage.Show(name) +
                            ": encrypted; give -i IDENTITY_FILE to read its contents");
  }
  return age::OpenReader(std::move(*r), identities, storage.Show(name));
}

// Hashes the bytes as `r` delivers them. The callers here pass the reader straight from
// Storage::Open, so for an encrypted archive the manifest's figures are compared with the
// ciphertext. The size is compared first, so a truncated object is reported by its size rather
// than by a differing hash.
util::Error VerifyDigest(ObjectReader& r, const ManifestEntry& entry) {
  util::Result<FileDigest> d = DigestObject(r);
  if (!d.ok()) return d.error();
  if (d->size != entry.size) {
    return util::Error::New("size " + std::to_string(d->size) + " differs from the manifest's " +
                            std::to_string(entry.size) + " (truncated or changed)");
  }
  if (d->sha256 != entry.sha256) {
    return util::Error::New("SHA-256 " + d->sha256 + " differs from the manifest's " +
                            entry.sha256);
  }
  return {};
}

namespace {

// OpenCheckedArchive; without `digest` the SHA-256 of a plain archive is left out when there is
// no manifest entry (nothing will compare with it).
util::Result<CheckedArchive> CheckOnce(Storage& storage, const std::string& name,
                                       const ManifestEntry* entry,
                                       const std::vector<age::Identity>& identities, bool digest) {
  util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(name);
  if (!r.ok()) return r.error();
  // Must come before decryption, while `r` still reads the stored bytes that the manifest
  // describes.
  if (entry != nullptr) {
    if (util::Error err = VerifyDigest(**r, *entry)) return err;
  }
  CheckedArchive out;
  if (IsEncryptedArchive(name)) {
    if (identities.empty()) {
      return util::Error::New(storage.Show(name) +
                              ": encrypted; give -i IDENTITY_FILE to read its contents");
    }
    // The decrypting reader takes over the raw one, so everything from here on reads plaintext
    // through the same opening of the object that was checked above.
    r = age::OpenReader(std::move(*r), identities, storage.Show(name));
    if (!r.ok()) return r.error();
  }
  out.contents = std::move(*r);
  // Three cases. A plain archive with an entry was hashed just now, so its hash is reused. An
  // encrypted one is hashed again as plaintext, since the entry's hash is of the ciphertext. A
  // plain one without an entry is hashed only on request; otherwise sha256 stays empty.
  if (entry != nullptr && !IsEncryptedArchive(name)) {
    out.sha256 = entry->sha256;  // what was just read and checked
  } else if (digest || IsEncryptedArchive(name)) {
    // Read whole: every chunk of an encrypted archive authenticated before anything of its
    // contents is trusted, and the digest kept to compare with what is later read again.
    util::Result<FileDigest> d = DigestObject(*out.contents);
    if (!d.ok()) return d.error();
    out.sha256 = d->sha256;
  }
  // Another pass over the contents, after the hashing: an encrypted archive with an entry is read
  // for VerifyDigest, for DigestObject and again here.
  util::Result<ArchiveContents> summary = CheckArchive(*out.contents);
  if (!summary.ok()) return summary.error();
  out.summary = std::move(*summary);
  return out;
}

}  // namespace

util::Result<CheckedArchive> OpenCheckedArchive(Storage& storage, const std::string& name,
                                                const ManifestEntry* entry,
                                                const std::vector<age::Identity>& identities) {
  return CheckOnce(storage, name, entry, identities, true);
}

util::Result<ArchiveContents> VerifyArchive(Storage& storage, const std::string& name,
                                            const ManifestEntry* entry,
                                            const std::vector<age::Identity>& identities) {
  // Only the summary is returned, so no digest is asked for; the reader is closed on return.
  util::Result<CheckedArchive> c = CheckOnce(storage, name, entry, identities, false);
  if (!c.ok()) return c.error();
  return std::move(c->summary);
}

std::string Named(const std::string& name, const std::string& message) {
  // The ": " is part of the comparison, so a message about "a.zip.age" is not mistaken for one
  // that already names "a.zip".
  if (message.starts_with(name + ": ")) return message;
  return name + ": " + message;
}

// Callers have three outcomes to tell apart: an error (the manifest could not be fetched or
// parsed), an empty optional (there is none, which is no error) and the manifest itself.
util::Result<std::optional<Manifest>> ManifestOf(Storage& storage) {
  util::Result<std::optional<std::string>> text = storage.Get(kManifestName);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return std::optional<Manifest>();
  util::Result<Manifest> m = ParseManifest(**text, storage.Show(kManifestName));
  if (!m.ok()) return m.error();
  return std::optional<Manifest>(std::move(*m));
}

namespace {

// Only for nouns that take a plain "s"; zero is plural ("0 documents").
std::string Plural(int64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

struct VerifyOptions {
  std::string target;
  std::string identityFile;
};

// Any fault makes the exit status a failure, also one that concerns no archive, such as an
// unreadable manifest. `good` serves only to notice that nothing was checked at all.
struct Tally {
  int faults = 0;
  int good = 0;
};

// Counts one archive and prints its line. Quiet mode drops the ok lines but not the faults.
// `bytes` appears only in the ok line, so a caller with a failure may pass 0.
void Report(Context& ctx, Tally& t, const std::string& name, const util::Result<ArchiveContents>& r,
            int64_t bytes) {
  if (!r.ok()) {
    ++t.faults;
    ctx.ErrLine(Named(name, r.error().message()));
    return;
  }
  ++t.good;
  if (!ctx.quiet()) {
    ctx.out() << name << ": ok (" << Plural(r->collections.size(), "collection") << ", "
              << Plural(r->documents, "document") << ", " << bytes << " bytes)\n";
  }
}

// Checks the archive `name` (listed by `entry` when there is a manifest) and reports it. An
// encrypted archive without identities gets only the check the manifest allows.
void VerifyOne(Context& ctx, Tally& t, Storage& storage, const std::string& name,
               const ManifestEntry* entry, const std::vector<age::Identity>& ids) {
  // Opened only to learn the stored size for the ok line, and closed again, since the checks below
  // open the object themselves. For an encrypted archive this is the size of the ciphertext.
  util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(name);
  if (!r.ok()) {
    Report(ctx, t, name, r.error(), 0);
    return;
  }
  const int64_t size = static_cast<int64_t>((*r)->size());
  r->reset();
  // VerifyArchive would fail here for want of an identity. With a manifest entry the stored bytes
  // can still be compared, and a match counts as good; without one nothing can be checked, which
  // is a fault.
  if (IsEncryptedArchive(name) && ids.empty()) {
    if (entry == nullptr) {
      Report(ctx, t, name,
             util::Error::New("encrypted and not in a manifest: give -i IDENTITY_FILE to check it"),
             size);
      return;
    }
    // Only the size and checksum can be checked: the contents need the identity.
    util::Result<std::unique_ptr<ObjectReader>> raw = storage.Open(name);
    util::Error err = raw.ok() ? VerifyDigest(**raw, *entry) : raw.error();
    if (err) {
      Report(ctx, t, name, err, size);
      return;
    }
    // Counted here and not through Report, whose ok line needs the collection and document counts
    // that only the contents give.
    ++t.good;
    if (!ctx.quiet()) {
      ctx.out() << name << ": ok (encrypted, " << size
                << " bytes as in the manifest; give -i IDENTITY_FILE to check its contents)\n";
    }
    return;
  }
  util::Result<ArchiveContents> r2 = VerifyArchive(storage, name, entry, ids);
  // The archive is named once, by its short name.
  const std::string shown = storage.Show(name) + ": ";
  // If Show gives "dir/a.zip", the message "dir/a.zip: size 5 differs" is cut to "size 5 differs",
  // and Report then puts "a.zip: " in front. Without the cut the line would name the archive
  // twice.
  if (!r2.ok() && r2.error().message().starts_with(shown)) {
    r2 = util::Error::New(r2.error().message().substr(shown.size()));
  }
  Report(ctx, t, name, r2, size);
}

bool IsArchiveName(const std::string& n) { return n.ends_with(".zip") || IsEncryptedArchive(n); }

int VerifyFile(Context& ctx, Storage& storage, const std::string& name,
               const std::vector<age::Identity>& ids) {
  Tally t;
  util::Result<std::optional<Manifest>> m = ManifestOf(storage);
  const ManifestEntry* entry = nullptr;
  // An unreadable manifest is a fault of its own, but the archive is still checked by its
  // contents, with no entry.
  if (!m.ok()) {
    ++t.faults;
    ctx.ErrLine(m.error().message());
  } else if (m->has_value()) {
    entry = (*m)->Find(name);
  }
  VerifyOne(ctx, t, storage, name, entry, ids);
  return t.faults ? kExitFailure : kExitOK;
}

// Sorts the listed names into archives and unfinished writes, then holds them against the
// manifest. Apart from a failed listing, which leaves nothing to check, a fault is counted and the
// run goes on, so that one run reports them all.
int VerifyDir(Context& ctx, Storage& storage, const std::vector<age::Identity>& ids) {
  Tally t;
  const std::string& where = storage.location();
  std::set<std::string> zips, parts;
  util::Result<std::vector<std::string>> names = storage.List();
  if (!names.ok()) {
    ctx.ErrLine(names.error().message());  // it names the location
    return kExitFailure;
  }
  for (const std::string& n : *names) {
    if (IsArchiveName(n)) zips.insert(n);
    // Five is the length of ".part": "a.zip.part" is kept because "a.zip" is an archive name,
    // while "manifest.json.part" is passed over. The suffix test comes first, so the subtraction
    // cannot wrap.
    if (n.ends_with(".part") && IsArchiveName(n.substr(0, n.size() - 5))) parts.insert(n);
  }

  util::Result<std::optional<Manifest>> m = ManifestOf(storage);
  std::optional<Manifest> manifest;
  // After an error `manifest` stays empty, so the archives are still checked by their contents
  // below, with the fault already counted.
  if (!m.ok()) {
    ++t.faults;
    ctx.ErrLine(m.error().message());
  } else if (m->has_value()) {
    manifest = std::move(**m);
  } else if (!ctx.quiet()) {
    ctx.out() << where << ": no " << kManifestName << ", sizes and checksums not checked\n";
  }

  if (manifest) {
    if (manifest->ended.empty()) {
      ++t.faults;
      ctx.ErrLine(storage.Show(kManifestName) + ": the backup did not finish");
    }
    // Ended, but without these: the backup is not complete, however sound its archives.
    for (const std::string& db : manifest->failed) {
      ++t.faults;
      ctx.ErrLine("database " + db + ": missing, the backup failed for it (" +
                  storage.Show(kManifestName) + ")");
    }
    for (const ManifestEntry& e : manifest->databases) {
      // Erasing matches the entry with a listed archive and leaves in `zips` those the manifest
      // does not know. A file listed twice is checked once: its second entry finds nothing to
      // erase and counts as a fault.
      if (!zips.erase(e.file)) {
        ++t.faults;
        ctx.ErrLine(e.file + ": missing (listed in the manifest)");
        continue;
      }
      VerifyOne(ctx, t, storage, e.file, &e, ids);
    }
    // What is left over is reported without being opened.
    for (const std::string& z : zips) {
      ++t.faults;
      ctx.ErrLine(z + ": not listed in the manifest");
    }
  } else {
    for (const std::string& z : zips) VerifyOne(ctx, t, storage, z, nullptr, ids);
  }
  for (const std::string& p : parts) {
    ++t.faults;
    ctx.ErrLine(p + ": unfinished archive of an interrupted backup");
  }
  // A directory has no uploads and gives an empty list. A failed listing is a fault, since open
  // uploads could then go unnoticed.
  util::Result<std::vector<OpenUpload>> uploads = storage.ListUploads();
  if (!uploads.ok()) {
    ++t.faults;
    ctx.ErrLine(uploads.error().message());
  } else {
    for (const OpenUpload& u : *uploads) {
      ++t.faults;
      ctx.ErrLine(storage.Show(u.name) + ": an upload left open since " + u.initiated + " (" +
                  HumanBytes(static_cast<double>(u.bytes)) +
                  " in parts, billed until aborted; `quarndb prune` aborts old ones)");
    }
  }
  // Nothing was found to check, so success would mislead. The exception is a finished manifest
  // that lists no databases and no failures: that backup is complete though empty, and passes.
  if (t.good == 0 && t.faults == 0 && !(manifest && manifest->databases.empty())) {
    ctx.ErrLine(where + ": no archives (*.zip, *.zip.age)");
    return kExitFailure;
  }
  return t.faults ? kExitFailure : kExitOK;
}

// Whether the bucket location `target`, named like an archive, is a prefix holding a backup
// rather than an object.
bool IsBucketPrefix(const std::string& target) {
  // A prefix may itself be called "x.zip", so the store is asked what lies under it. The manifest
  // is tried first; the listing also finds a backup without one. Errors count as "not a prefix":
  // the target is then opened as an object, and that path reports what is wrong.
  util::Result<std::unique_ptr<Storage>> s = OpenStorage(target);
  if (!s.ok()) return false;
  util::Result<std::optional<std::string>> m = (*s)->Get(kManifestName);
  if (m.ok() && m->has_value()) return true;
  util::Result<std::vector<std::string>> names = (*s)->List();
  return names.ok() && !names->empty();
}

int RunVerify(Context& ctx, const VerifyOptions& o) {
  const std::string& target = o.target;
  std::vector<age::Identity> ids;
  // Read before the target is touched; an unreadable identity file ends the command with the usage
  // status, not the failure status.
  if (!o.identityFile.empty()) {
    util::Result<std::vector<age::Identity>> read = age::ReadIdentityFile(o.identityFile);
    if (!read.ok()) {
      ctx.ErrLine(read.error().message());
      return kExitUsage;
    }
    ids = std::move(*read);
  }
  bool isDir = false;
  if (IsBucketLocation(target)) {
    // A bucket name that does not look like an archive is taken as a prefix without a request;
    // only an archive-like name costs the lookup.
    isDir = !IsArchiveName(target) || IsBucketPrefix(target);
  } else {
    std::error_code ec;
    fs::file_status st = fs::status(target, ec);
    if (ec || !fs::exists(st)) {
      // ENOENT stands in when the status call says "not found" without setting an error code.
      return ctx.Fail(target, util::Error::System(ec ? ec.value() : ENOENT, "cannot open"));
    }
    isDir = fs::is_directory(st);
  }
  if (isDir) {
    util::Result<std::unique_ptr<Storage>> s = OpenStorage(target);
    if (!s.ok()) {
      ctx.ErrLine(s.error().message());  // it names the location
      return kExitFailure;
    }
    return VerifyDir(ctx, **s, ids);
  }
  auto s = OpenStorageOf(target);
  if (!s.ok()) {
    ctx.ErrLine(s.error().message());
    return kExitFailure;
  }
  return VerifyFile(ctx, *s->first, s->second, ids);
}

}  // namespace

Command AddVerify(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "verify",
      "check a backup directory or one archive: sizes and SHA-256 against the manifest, every "
      "entry's CRC, every line a document envelope; in a bucket, also uploads left open");
  // Shared because parsing fills the fields after this function has returned. CLI11 keeps only
  // references to them, and the returned callback holds the one lasting owner, so the Command must
  // be kept through parsing. `ctx` is captured by reference and must outlive the Command too.
  auto o = std::make_shared<VerifyOptions>();
  app->add_option("target", o->target,
                  "backup directory or archive file, or the same in a bucket "
                  "(s3://BUCKET/PREFIX, s3://BUCKET/PREFIX/DB.zip)")
      ->required()
      ->type_name("DIR|FILE.zip|s3://...");
  app->add_option("-i,--identity", o->identityFile,
                  "age identity file (as age-keygen writes it) to decrypt and check encrypted "
                  "archives (<db>.zip.age); without it only their sizes and checksums are checked")
      ->type_name("IDENTITY_FILE");
  return {app, [&ctx, o] { return RunVerify(ctx, *o); }};
}

}  // namespace quarndb::cli

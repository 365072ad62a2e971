// The storage of a prefix of an S3-compatible bucket: objects are "PREFIX/<name>". An archive
// is written as a multipart upload while it streams (parts of kPartSize bytes or a little more,
// one in memory at a time), so it appears under its name only once the upload is completed;
// an archive smaller than one part goes up in one PUT when it is committed. An abandoned
// upload is aborted, so the store keeps none of its parts. A completion whose answer was lost
// on the way and whose retry finds the upload gone is confirmed by the object itself before it
// counts as complete.
#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cli/manifest.h"
#include "cli/s3client.h"
#include "cli/sha256.h"
#include "cli/storage.h"

namespace quarndb::cli {
namespace {

constexpr size_t kPartSize = 8 << 20;
// S3 allows 10,000 parts: past this many, parts grow so that an archive may exceed 80 GB.
constexpr int kPartsAtBaseSize = 1000;

using Query = std::map<std::string, std::string>;

// Room for an error document beside the bytes a read asks for.
constexpr size_t kErrorBody = 64 << 10;

util::Error StoreError(const std::string& what, const S3Response& res) {
  std::string text = what + ": " + S3ErrorText(res);
  const std::string code = XmlText(res.body, "Code");
  if (code == "InvalidAccessKeyId") text += "; check AWS_ACCESS_KEY_ID";
  if (code == "SignatureDoesNotMatch") text += "; check AWS_SECRET_ACCESS_KEY";
  if (code == "InvalidToken" || code == "ExpiredToken" || code == "TokenRefreshRequired") {
    text += "; check AWS_SESSION_TOKEN";
  }
  return util::Error::New(text);
}

class BucketWriter final : public ObjectWriter {
 public:
  BucketWriter(std::shared_ptr<const S3Client> client, std::string bucket, std::string key,
               const std::atomic<bool>* stop)
      : client_(client),
        conn_(std::move(client), stop),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        show_("s3://" + bucket_ + "/" + key_) {
    buf_.reserve(kPartSize + (1 << 20));
  }
  ~BucketWriter() override { Abort(); }

  util::Error Write(std::string_view data) override {
    if (done_) return util::Error::New(show_ + ": written after its end");
    sha_.Update(data);
    size_ += static_cast<int64_t>(data.size());
    buf_.append(data);
    if (buf_.size() >= PartSize()) return UploadPart();
    return {};
  }

  util::Result<FileDigest> Commit() override {
    if (done_) return util::Error::New(show_ + ": committed twice");
    sha256_ = sha_.FinalHex();
    if (util::Error err = Finish()) {
      Abort();
      return err;
    }
    done_ = true;
    return FileDigest{size_, sha256_};
  }

  void Abort() override {
    if (done_) return;
    done_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    if (uploadId_.empty()) return;
    // A connection of its own, deaf to the stop flag: the abort is what an interrupted backup
    // must still do.
    S3Connection conn(client_, nullptr);
    (void)conn.Send("DELETE", bucket_, key_, {{"uploadId", uploadId_}}, {}, "");
  }

 private:
  size_t PartSize() const {
    return kPartSize * (1 + etags_.size() / static_cast<size_t>(kPartsAtBaseSize));
  }

  util::Error Finish() {
    if (uploadId_.empty()) {
      // One request is enough for an archive smaller than a part.
      util::Result<S3Response> res = conn_.Send("PUT", bucket_, key_, {}, {}, buf_);
      if (!res.ok()) return res.error();
      if (res->status != 200) return StoreError(show_, *res);
      return {};
    }
    if (!buf_.empty()) {
      if (util::Error err = UploadPart()) return err;
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags_.size(); ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] +
             "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    util::Result<S3Response> res =
        conn_.Send("POST", bucket_, key_, {{"uploadId", uploadId_}}, {}, xml);
    if (!res.ok()) return res.error();
    if (res->status == 404 && XmlText(res->body, "Code") == "NoSuchUpload") {
      // A retry after an answer lost on the way: the first attempt may have completed the
      // upload. Only the object itself can tell.
      if (util::Error err = ConfirmCompleted()) {
        return util::Error::New(show_ + ": completing the upload: " + S3ErrorText(*res) + ", and " +
                                err.message());
      }
      uploadId_.clear();
      return {};
    }
    // The store may answer 200 and still report an error in the body.
    if (res->status != 200 || res->body.find("<Error>") != std::string::npos) {
      return StoreError(show_ + ": completing the upload", *res);
    }
    uploadId_.clear();  // completed: nothing to abort
    return {};
  }

  // Whether the object under the key is the one this writer uploaded: its size, and its ETag
  // when the store gives the multipart form (the MD5 of the parts' MD5s, "-" and their number),
  // or else the SHA-256 of its bytes read back. Errors say what differs.
  util::Error ConfirmCompleted();

  util::Error UploadPart() {
    if (uploadId_.empty()) {
      util::Result<S3Response> res = conn_.Send("POST", bucket_, key_, {{"uploads", ""}}, {}, "");
      if (!res.ok()) return res.error();
      if (res->status != 200) return StoreError(show_ + ": starting the upload", *res);
      uploadId_ = XmlText(res->body, "UploadId");
      if (uploadId_.empty()) return util::Error::New(show_ + ": the store gave no upload id");
    }
    const std::string number = std::to_string(etags_.size() + 1);
    util::Result<S3Response> res = conn_.Send(
        "PUT", bucket_, key_, {{"partNumber", number}, {"uploadId", uploadId_}}, {}, buf_);
    if (!res.ok()) return res.error();
    if (res->status != 200) return StoreError(show_ + ": part " + number, *res);
    auto etag = res->headers.find("etag");
    if (etag == res->headers.end()) {
      return util::Error::New(show_ + ": part " + number + ": the store gave no ETag");
    }
    etags_.push_back(etag->second);
    buf_.clear();
    return {};
  }

  std::shared_ptr<const S3Client> client_;
  S3Connection conn_;
  const std::string bucket_, key_, show_;
  std::string buf_;  // the part being filled
  Sha256 sha_;
  int64_t size_ = 0;
  std::string sha256_;    // of everything written, once committed
  std::string uploadId_;  // of the open multipart upload; empty when there is none
  std::vector<std::string> etags_;
  bool done_ = false;  // committed or aborted
};

class BucketReader final : public ObjectReader {
 public:
  BucketReader(std::shared_ptr<const S3Client> client, std::string bucket, std::string key)
      : conn_(std::move(client), nullptr),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        show_("s3://" + bucket_ + "/" + key_) {}

  // Learns the size (HEAD). A HEAD answer has no body, so a refusal is asked again as a small
  // ranged GET, whose error document says why (NoSuchKey, NoSuchBucket, ...).
  util::Error Start() {
    util::Result<S3Response> head = conn_.Send("HEAD", bucket_, key_, {}, {}, "");
    if (!head.ok()) return head.error();
    if (head->status != 200) {
      util::Result<S3Response> res =
          conn_.Send("GET", bucket_, key_, {}, {{"range", "bytes=0-0"}}, "", kErrorBody);
      return StoreError(show_, res.ok() && res->status >= 300 ? *res : *head);
    }
    const std::string& length = head->headers["content-length"];
    if (length.empty() || std::sscanf(length.c_str(), "%" SCNu64, &size_) != 1) {
      return util::Error::New(show_ + ": the store gave no size (Content-Length \"" + length +
                              "\")");
    }
    etag_ = head->headers["etag"];
    return {};
  }

  uint64_t size() const override { return size_; }
  // The object's ETag as the store gave it (quotes included), or empty.
  const std::string& etag() const { return etag_; }

  util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (offset >= size_ || n == 0) return size_t{0};
    const uint64_t last = std::min<uint64_t>(size_, offset + n) - 1;
    const size_t want = static_cast<size_t>(last - offset + 1);
    std::map<std::string, std::string> headers = {
        {"range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last)}};
    // Every range from the object that was opened: one replaced meanwhile is refused (412). A
    // weak ETag (W/"...", from a proxy on the way) never matches, so it is not asked for.
    if (etag_.starts_with('"')) headers["if-match"] = etag_;
    util::Result<S3Response> res =
        conn_.Send("GET", bucket_, key_, {}, std::move(headers), "", want + kErrorBody);
    if (!res.ok()) return res.error();
    if (res->status == 412) {
      return util::Error::New(show_ + ": the object changed since it was opened");
    }
    std::string_view got = res->body;
    if (res->status == 200 && got.size() == size_) {
      got = got.substr(offset, want);  // the store ignored the range
    } else if (res->status != 206) {
      return StoreError(show_, *res);
    }
    if (got.size() != want) {
      return util::Error::New(show_ + ": asked for " + std::to_string(want) + " bytes at " +
                              std::to_string(offset) + ", got " + std::to_string(got.size()) +
                              " (the object changed?)");
    }
    std::copy(got.begin(), got.end(), buf);
    return want;
  }

 private:
  S3Connection conn_;
  const std::string bucket_, key_, show_;
  uint64_t size_ = 0;
  std::string etag_;
};

// The multipart ETag of parts whose ETags are `etags` (quoted MD5s): the MD5 of their MD5s,
// "-" and their number; empty when a part's ETag is not an MD5.
std::string MultipartETag(const std::vector<std::string>& etags) {
  std::string md5s;
  for (std::string e : etags) {
    if (e.size() == 34 && e.front() == '"' && e.back() == '"') e = e.substr(1, 32);
    if (e.size() != 32) return "";
    for (size_t i = 0; i < 32; i += 2) {
      unsigned v = 0;
      if (std::sscanf(e.c_str() + i, "%2x", &v) != 1) return "";
      md5s += static_cast<char>(v);
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(md5s.data(), md5s.size(), d, &n, EVP_md5(), nullptr) != 1) return "";
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex + "-" + std::to_string(etags.size());
}

util::Error BucketWriter::ConfirmCompleted() {
  BucketReader r(client_, bucket_, key_);
  if (util::Error err = r.Start()) return util::Error::New("the object is not there either");
  if (r.size() != static_cast<uint64_t>(size_)) {
    return util::Error::New("the object there has " + std::to_string(r.size()) +
                            " bytes, not the " + std::to_string(size_) + " written");
  }
  std::string etag = r.etag();
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  if (etag.find('-') != std::string::npos) {
    if (etag != MultipartETag(etags_)) {
      return util::Error::New("the object there has the ETag " + r.etag() + ", not the parts'");
    }
    return {};
  }
  // An ETag of another form says nothing of the parts: the bytes themselves are compared.
  util::Result<FileDigest> d = DigestObject(r);
  if (!d.ok()) return d.error();
  if (d->sha256 != sha256_) return util::Error::New("the object there holds other bytes");
  return {};
}

class BucketStorage final : public Storage {
 public:
  BucketStorage(std::string location, std::string bucket, std::string prefix,
                std::shared_ptr<const S3Client> client)
      : location_(std::move(location)),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        client_(std::move(client)) {}

  const std::string& location() const override { return location_; }
  std::string Show(const std::string& name) const override {
    return "s3://" + bucket_ + "/" + Key(name);
  }

  util::Error PrepareBackup(bool force) override {
    S3Connection conn(client_, nullptr);
    const std::string manifest = Key(kManifestName);
    util::Result<S3Response> res = conn.Send(
        "GET", bucket_, "", {{"list-type", "2"}, {"prefix", manifest}, {"max-keys", "1"}}, {}, "");
    if (!res.ok()) return res.error();
    if (res->status != 200) return StoreError(location_, *res);
    if (!force && XmlText(res->body, "Key") == manifest) {
      return util::Error::New(location_ + ": already holds a backup (" +
                              std::string(kManifestName) +
                              "); choose another prefix or use --force");
    }
    return {};
  }

  util::Result<std::unique_ptr<ObjectWriter>> Create(const std::string& name,
                                                     const std::atomic<bool>* stop) override {
    return std::unique_ptr<ObjectWriter>(new BucketWriter(client_, bucket_, Key(name), stop));
  }

  util::Error Put(const std::string& name, std::string_view data) override {
    S3Connection conn(client_, nullptr);
    util::Result<S3Response> res = conn.Send("PUT", bucket_, Key(name), {}, {}, data);
    if (!res.ok()) return res.error();
    if (res->status != 200) return StoreError(Show(name), *res);
    return {};
  }

  util::Result<std::optional<std::string>> Get(const std::string& name) override {
    S3Connection conn(client_, nullptr);
    util::Result<S3Response> res = conn.Send("GET", bucket_, Key(name), {}, {}, "");
    if (!res.ok()) return res.error();
    if (res->status == 404 && XmlText(res->body, "Code") == "NoSuchKey") {
      return std::optional<std::string>();
    }
    if (res->status != 200) return StoreError(Show(name), *res);
    return std::optional<std::string>(std::move(res->body));
  }

  util::Result<std::vector<std::string>> List() override {
    const std::string under = Under();
    std::vector<std::string> names;
    util::Error err = ListKeys(true, [&](std::string_view block) {
      size_t at = 0;
      for (std::string key; !(key = XmlText(block, "Key", &at)).empty();) {
        if (key.starts_with(under) && key.size() > under.size()) {
          names.push_back(key.substr(under.size()));
        }
      }
    });
    if (err) return err;
    std::sort(names.begin(), names.end());
    return names;
  }

  util::Result<std::unique_ptr<ObjectReader>> Open(const std::string& name) override {
    auto r = std::make_unique<BucketReader>(client_, bucket_, Key(name));
    if (util::Error err = r->Start()) return err;
    return std::unique_ptr<ObjectReader>(std::move(r));
  }

  util::Result<std::vector<std::string>> ListSubs() override {
    const std::string under = Under();
    std::vector<std::string> subs;
    util::Error err = ListKeys(true, [&](std::string_view block) {
      size_t at = 0;
      for (std::string common; !(common = XmlText(block, "CommonPrefixes", &at)).empty();) {
        const std::string p = XmlText(common, "Prefix");
        if (p.starts_with(under) && p.size() > under.size() + 1) {
          subs.push_back(p.substr(under.size(), p.size() - under.size() - 1));
        }
      }
    });
    if (err) return err;
    std::sort(subs.begin(), subs.end());
    return subs;
  }

  std::unique_ptr<Storage> Sub(const std::string& sub) const override {
    return std::make_unique<BucketStorage>(location_ + (location_.ends_with('/') ? "" : "/") + sub,
                                           bucket_, Key(sub), client_);
  }

  util::Error RemoveAll() override {
    std::vector<std::string> keys;
    util::Error err = ListKeys(false, [&](std::string_view block) {
      size_t at = 0;
      for (std::string key; !(key = XmlText(block, "Key", &at)).empty();) keys.push_back(key);
    });
    if (err) return err;
    // The manifest goes first: a removal cut short leaves a backup that reads as unfinished,
    // never one that reads as complete with archives missing.
    const std::string manifest = Key(kManifestName);
    std::stable_partition(keys.begin(), keys.end(),
                          [&](const std::string& k) { return k == manifest; });
    S3Connection conn(client_, nullptr);
    for (const std::string& k : keys) {
      util::Result<S3Response> res = conn.Send("DELETE", bucket_, k, {}, {}, "");
      if (!res.ok()) return res.error();
      if (res->status != 204 && res->status != 200 && res->status != 404) {
        return StoreError("s3://" + bucket_ + "/" + k + ": removing", *res);
      }
    }
    return {};
  }

  util::Result<std::vector<OpenUpload>> ListUploads() override {
    S3Connection conn(client_, nullptr);
    const std::string under = Under();
    std::vector<OpenUpload> out;
    std::string keyMarker, idMarker;
    for (;;) {
      Query q{{"uploads", ""}, {"prefix", under}};
      if (!keyMarker.empty()) q["key-marker"] = keyMarker;
      if (!idMarker.empty()) q["upload-id-marker"] = idMarker;
      util::Result<S3Response> res = conn.Send("GET", bucket_, "", q, {}, "");
      if (!res.ok()) return res.error();
      if (res->status != 200) return StoreError(location_ + ": listing open uploads", *res);
      size_t at = 0;
      for (std::string u; !(u = XmlText(res->body, "Upload", &at)).empty();) {
        const std::string key = XmlText(u, "Key");
        if (!key.starts_with(under)) continue;
        OpenUpload up{key.substr(under.size()), XmlText(u, "UploadId"), XmlText(u, "Initiated"), 0};
        util::Result<int64_t> bytes = PartBytes(conn, key, up.id);
        if (!bytes.ok()) return bytes.error();
        up.bytes = *bytes;
        out.push_back(std::move(up));
      }
      keyMarker = XmlText(res->body, "NextKeyMarker");
      idMarker = XmlText(res->body, "NextUploadIdMarker");
      if (XmlText(res->body, "IsTruncated") != "true" || keyMarker.empty()) break;
    }
    return out;
  }

  util::Error AbortUpload(const OpenUpload& u) override {
    S3Connection conn(client_, nullptr);
    util::Result<S3Response> res =
        conn.Send("DELETE", bucket_, Key(u.name), {{"uploadId", u.id}}, {}, "");
    if (!res.ok()) return res.error();
    if (res->status != 204 && res->status != 200 && XmlText(res->body, "Code") != "NoSuchUpload") {
      return StoreError(Show(u.name) + ": aborting the upload", *res);
    }
    return {};
  }

 private:
  std::string Key(const std::string& name) const {
    return prefix_.empty() ? name : prefix_ + "/" + name;
  }
  std::string Under() const { return prefix_.empty() ? "" : prefix_ + "/"; }

  // Lists the keys under the location, one level (`delimited`) or all of them, passing every
  // page of the listing to `take`. Errors name the location.
  util::Error ListKeys(bool delimited, const std::function<void(std::string_view)>& take) {
    S3Connection conn(client_, nullptr);
    std::string token;
    for (;;) {
      Query q{{"list-type", "2"}, {"prefix", Under()}};
      if (delimited) q["delimiter"] = "/";
      if (!token.empty()) q["continuation-token"] = token;
      util::Result<S3Response> res = conn.Send("GET", bucket_, "", q, {}, "");
      if (!res.ok()) return res.error();
      if (res->status != 200) return StoreError(location_ + ": listing", *res);
      take(res->body);
      token = XmlText(res->body, "NextContinuationToken");
      if (XmlText(res->body, "IsTruncated") != "true" || token.empty()) return {};
    }
  }

  // The size of the parts of the upload `id` of `key` so far.
  util::Result<int64_t> PartBytes(S3Connection& conn, const std::string& key,
                                  const std::string& id) {
    int64_t total = 0;
    std::string marker;
    for (;;) {
      Query q{{"uploadId", id}};
      if (!marker.empty()) q["part-number-marker"] = marker;
      util::Result<S3Response> res = conn.Send("GET", bucket_, key, q, {}, "");
      if (!res.ok()) return res.error();
      if (res->status != 200) {
        if (XmlText(res->body, "Code") == "NoSuchUpload") return total;  // ended meanwhile
        return StoreError("s3://" + bucket_ + "/" + key + ": listing the upload's parts", *res);
      }
      size_t at = 0;
      for (std::string part; !(part = XmlText(res->body, "Part", &at)).empty();) {
        total += std::strtoll(XmlText(part, "Size").c_str(), nullptr, 10);
      }
      marker = XmlText(res->body, "NextPartNumberMarker");
      if (XmlText(res->body, "IsTruncated") != "true" || marker.empty()) return total;
    }
  }

  const std::string location_, bucket_, prefix_;
  const std::shared_ptr<const S3Client> client_;
};

}  // namespace

util::Result<std::unique_ptr<Storage>> NewBucketStorage(std::string location, std::string bucket,
                                                        std::string prefix) {
  util::Result<S3Config> cfg = S3Config::FromEnvironment();
  if (!cfg.ok()) return util::Error::New(location + ": " + cfg.error().message());
  auto client = std::make_shared<const S3Client>(std::move(*cfg));
  return std::unique_ptr<Storage>(new BucketStorage(std::move(location), std::move(bucket),
                                                    std::move(prefix), std::move(client)));
}

}  // namespace quarndb::cli

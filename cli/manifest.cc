/*
 * Converts a Manifest to JSON text and back, refusing text whose entries are malformed.
 * ReadManifest loads the file and hands its text to ParseManifest, which fills a Manifest member
 * by member and checks each archive entry before adding it. A failure on the way gives an error,
 * not a partly filled manifest. ManifestJSON writes the member names that ParseManifest looks up,
 * so a key changed in one must change in the other.
 */
#include "cli/manifest.h"

#include <nlohmann/json.hpp>

#include "util/file.h"

namespace quarndb::cli {
namespace {

using Json = nlohmann::ordered_json;

bool IsPlainFileName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

bool IsSHA256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The pointer aims into `databases`, so it must not be used after the manifest is gone or that
// vector has grown. Parsing accepts duplicate file names; the first such entry is the one found.
const ManifestEntry* Manifest::Find(const std::string& file) const {
  for (const ManifestEntry& e : databases) {
    if (e.file == file) return &e;
  }
  return nullptr;
}

std::string ManifestJSON(const Manifest& m) {
  Json dbs = Json::array();
  for (const ManifestEntry& e : m.databases) {
    dbs.push_back({{"name", e.db}, {"file", e.file}, {"size", e.size}, {"sha256", e.sha256}});
  }
  Json j = {
      {"server",
       {{"addr", m.addr}, {"version", m.serverVersion}, {"dataLayout", m.dataLayoutVersion}}},
      {"started", m.started},
      {"ended", m.ended.empty() ? Json(nullptr) : Json(m.ended)},
      {"databases", std::move(dbs)},
      {"failed", m.failed},
  };
  // Names come from the server and may hold bytes that are not UTF-8; replace them rather
  // than fail.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

util::Result<Manifest> ReadManifest(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseManifest(*text, path);
}

util::Result<Manifest> ParseManifest(const std::string& text, const std::string& path) {
  auto bad = [&](const std::string& why) { return util::Error::New(path + ": " + why); };
  Manifest m;
  try {
    Json j = Json::parse(text);
    const Json& server = j.at("server");
    // These three become empty when absent, while members read with at() are required and throw. A
    // value of the wrong type throws either way.
    m.addr = server.value("addr", "");
    m.serverVersion = server.value("version", "");
    m.dataLayoutVersion = server.value("dataLayout", "");
    m.started = j.at("started").get<std::string>();
    // Null leaves `ended` empty, which complete() takes as not ended.
    if (!j.at("ended").is_null()) m.ended = j.at("ended").get<std::string>();
    for (const Json& e : j.at("databases")) {
      ManifestEntry entry{e.at("name").get<std::string>(), e.at("file").get<std::string>(),
                          e.at("size").get<int64_t>(), e.at("sha256").get<std::string>()};
      if (!IsPlainFileName(entry.file)) return bad("file name \"" + entry.file + "\" is not valid");
      if (!IsSHA256(entry.sha256)) return bad("sha256 of " + entry.file + " is not valid");
      if (entry.size < 0) return bad("size of " + entry.file + " is negative");
      m.databases.push_back(std::move(entry));
    }
    // Absent from the manifests of backups that had no failure to record.
    if (auto f = j.find("failed"); f != j.end()) {
      for (const Json& db : *f) m.failed.push_back(db.get<std::string>());
    }
  } catch (const Json::exception& e) {
    return bad(std::string("not a valid manifest: ") + e.what());
  }
  return m;
}

}  // namespace quarndb::cli

/*
 * Fills the store from a JSON file, one ReplaceColls call per database, and passes over names that
 * the store already lists. The text is validated and parsed as a whole before the first write, but
 * names and documents are checked only as the loop reaches them. An error in a later database
 * therefore ends the load with the earlier ones already stored.
 */
#include "server/seed.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "server/archive/backup.h"
#include "server/storage/names.h"
#include "util/file.h"
#include <quarndb/util/json.h>

namespace quarndb::server {

util::Error LoadSeed(Store& store, const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return text.error();
  // Checked by the scanner first: it bounds the nesting, on which the tree's writer recurses.
  if (util::Error err = util::JSONValidate(*text)) {
    return util::Error::New("seed " + path + ": " + err.message());
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return util::Error::New("seed " + path + ": not a JSON object of databases");
  }
  std::vector<std::string> existing = store.ListDBs();
  for (const auto& [db, colls] : j.items()) {
    if (std::find(existing.begin(), existing.end(), db) != existing.end()) continue;
    if (util::Error err = CheckName("database", db)) {
      return util::Error::New("seed " + path + ": " + err.message());
    }
    if (!colls.is_object()) {
      return util::Error::New("seed " + path + ": database " + db + " is not an object");
    }
    std::vector<CollDocs> out;
    for (const auto& [coll, docs] : colls.items()) {
      if (util::Error err = CheckName("collection", coll)) {
        return util::Error::New("seed " + path + ": " + err.message());
      }
      if (!docs.is_array()) {
        return util::Error::New("seed " + path + ": " + db + "." + coll + " is not an array");
      }
      std::vector<DocPtr> made;
      for (const auto& d : docs) {
        // MakeDoc takes text, so the parsed value is written out again; its error gets the file,
        // database and collection put in front.
        util::Result<DocPtr> doc = MakeDoc(d.dump(), WriteMeta{util::Time::NowUTC(), 0, {}});
        if (!doc.ok()) {
          return util::Error::New("seed " + path + ": " + db + "." + coll + ": " +
                                  doc.error().message());
        }
        made.push_back(std::move(*doc));
      }
      out.emplace_back(coll, std::move(made));
    }
    // Reached only once each collection of this database has been built, so one bad document keeps
    // its whole database out of the store.
    if (util::Error err = store.ReplaceColls(db, out)) return err;
  }
  return {};
}

}  // namespace quarndb::server

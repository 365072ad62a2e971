// The console page's files (HTML, script, style), embedded in the server binary at build time
// from server/http/www by embed.cmake, so the console needs no file and no network at run time.
//
// Thread-safety: constant data.
#ifndef QUARNDB_SERVER_HTTP_ASSETS_H_
#define QUARNDB_SERVER_HTTP_ASSETS_H_

#include <cstddef>
#include <string_view>

namespace quarndb::server::http {

struct Asset {
  std::string_view path;  // "/" and the file name, as requested
  std::string_view type;  // Content-Type
  std::string_view body;
};

// Defined in the generated console_assets.cc.
extern const Asset kConsoleAssets[];
extern const size_t kConsoleAssetCount;

// The asset served at `path` ("/" is index.html), or null.
inline const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kConsoleAssetCount; ++i) {
    if (kConsoleAssets[i].path == path) return &kConsoleAssets[i];
  }
  return nullptr;
}

}  // namespace quarndb::server::http

#endif  // QUARNDB_SERVER_HTTP_ASSETS_H_

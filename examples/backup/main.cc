// Backs up one database of a QuarnDB server into a local archive file.
//
//   backup DB FILE [URL]    URL of the server, default quarndb://127.0.0.1:57888
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <quarndb/client/client.h>

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: backup DB FILE [URL]\n";
    return 2;
  }
  const std::string db = argv[1];
  const std::string file = argv[2];
  const std::string url = argc > 3 ? argv[3] : "quarndb://127.0.0.1:57888";

  // One minute for the whole backup stream.
  auto client = quarndb::client::NewClient(
      {quarndb::client::ClientOptionsFromURL(url), quarndb::client::WithTimeout(1min)});
  if (!client.ok()) {
    std::cerr << "connect: " << client.error().message() << "\n";
    return 1;
  }
  auto version = (*client)->SrvVer();  // the handshake
  if (!version.ok()) {
    std::cerr << "handshake: " << version.error().message() << "\n";
    return 1;
  }
  // The server streams the archive; each chunk is written to FILE as it arrives.
  if (quarndb::util::Error err = (*client)->BackupDB(db, file)) {
    std::cerr << "backup of " << db << ": " << err.message() << "\n";
    return 1;
  }
  std::cout << "backed up " << db << " from server " << version->srvVer << " into " << file << " ("
            << std::filesystem::file_size(file) << " bytes)\n";
  return 0;
}

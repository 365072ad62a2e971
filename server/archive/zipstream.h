// A ZIP archive written front to back to a sink, never seeking back, so that it can be sent
// while it is made. Each entry is a local header that announces a data descriptor (general
// purpose flag bit 3), the entry's data (raw deflate, or stored at level 0), then the data
// descriptor with its signature, CRC-32 and sizes. Finish() writes the central directory and
// the end record. ZIP64 records are used where the classic fields do not reach: more than
// 65534 entries, offsets or a central directory past 4 GiB, and entries announced as large.
//
// Because an entry's local header goes out before its data, whether the entry carries 64-bit
// sizes is decided when it starts, from the size the caller expects (StartEntry's
// `expected_size`). An entry that was not announced as large and then reaches 4 GiB fails
// with an error instead of producing an archive with wrong sizes; the bytes already given to
// the sink are then an incomplete archive that the caller must discard.
//
// Thread-safety: not thread-safe; one thread at a time (with Options::threads above 1 the writer
// runs worker threads of its own, joined when it is destroyed).
#ifndef QUARNDB_SERVER_ARCHIVE_ZIPSTREAM_H_
#define QUARNDB_SERVER_ARCHIVE_ZIPSTREAM_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/archive/blockdeflate.h"
#include <quarndb/util/result.h>

namespace quarndb::server {

// Entries expected to hold at least this many bytes get 64-bit sizes. It stays below 4 GiB by
// more than what deflate can add to incompressible data.
inline constexpr uint64_t kZip64EntrySize = 0xF0000000u;

class ZipStreamWriter {
 public:
  // Receives the archive in order. An error stops the writer: every later call returns it.
  using Sink = std::function<util::Error(std::string_view)>;

  struct Options {
    int level = 1;                 // deflate level 1 (fastest) to 9; 0 stores entries as they are
    size_t chunk_size = 64 << 10;  // the sink gets pieces of exactly this size but the last
    std::time_t mtime = 0;         // modification time of the entries; 0: when the writer is made
    int threads = 1;               // deflate workers; above 1, entries are compressed in blocks
                                   // on that many threads (see BlockDeflater)
  };

  // `sink` must stay callable until the writer is finished or destroyed.
  ZipStreamWriter(Sink sink, Options options);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Starts entry `name` (UTF-8) after ending the one before, if any. `expected_size` is the
  // number of bytes the caller means to write to it; from kZip64EntrySize on, the entry gets
  // 64-bit sizes.
  [[nodiscard]] util::Error StartEntry(std::string_view name, uint64_t expected_size = 0);
  // Adds `data` to the current entry. Fails when no entry is started.
  [[nodiscard]] util::Error Write(std::string_view data);
  // Ends the current entry, if any, and writes the central directory and the end record, then
  // gives the sink the last piece. Nothing may be written afterwards. An archive of no entries
  // is just the 22-byte end record.
  [[nodiscard]] util::Error Finish();

  // Bytes of archive produced so far (given to the sink or waiting for a full piece).
  uint64_t size() const { return out_total_; }

 private:
  struct Entry {
    std::string name;
    uint64_t offset = 0;  // of the local header
    uint64_t csize = 0, usize = 0;
    uint32_t crc = 0;
    bool zip64 = false;  // 64-bit sizes in the local header and data descriptor
  };

  util::Error EndEntry();
  util::Error Emit(std::string_view data);
  util::Error Deflate(int flush);
  util::Error Flush();
  util::Error Fail(util::Error err);
  void CentralRecord(const Entry& e, std::string& out) const;
  void EndRecords(uint64_t cd_offset, uint64_t cd_size, std::string& out) const;

  Sink sink_;
  Options opt_;
  uint16_t dos_time_ = 0, dos_date_ = 0;
  class Deflater;                          // zlib's stream, ended when the writer goes away
  std::unique_ptr<Deflater> zs_;           // deflate on this thread; or null
  std::unique_ptr<BlockDeflater> blocks_;  // deflate on worker threads; or null
  std::vector<char> buf_;                  // the piece being filled
  size_t fill_ = 0;
  uint64_t out_total_ = 0;
  std::vector<Entry> entries_;
  bool in_entry_ = false;
  bool finished_ = false;
  util::Error err_;  // the first failure; sticky
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_ARCHIVE_ZIPSTREAM_H_

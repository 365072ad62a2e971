// A JSON document being changed by path, one value at a time, without copying the whole text
// for each change. It reads and writes exactly as util::JSONGet and util::JSONSet would on the
// current text (same paths, same results, same errors, every other byte kept), but keeps the
// text as a tree of pieces: a container is split into its members only once a path goes
// through it, and a written value replaces one leaf. Text() joins the pieces once at the end.
//
// Cost: opening indexes where every object and array ends (one pass, 8 bytes per container).
// A container is split once, in time linear in its own members (n log n for the names of an
// object), keeping 4 bytes per element or 16 per member; only the members a path goes through
// get a node of their own. So a series of reads and writes costs time linear in the size of the
// document and of the values written plus the length of the paths, and memory a small multiple
// of the document's size.
//
// Thread-safety: not thread-safe; one thread at a time.
#ifndef QUARNDB_QUARNDB_WORKINGDOC_H_
#define QUARNDB_QUARNDB_WORKINGDOC_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quarndb/util/json.h>
#include <quarndb/util/result.h>

namespace quarndb {

class WorkingDoc {
 public:
  // A working copy of `json`. Errors: `json` is not valid JSON, or is 4 GiB or larger.
  [[nodiscard]] static util::Result<WorkingDoc> Open(std::string_view json);

  WorkingDoc(WorkingDoc&&) noexcept;
  WorkingDoc& operator=(WorkingDoc&&) noexcept;
  ~WorkingDoc();
  WorkingDoc(const WorkingDoc&) = delete;
  WorkingDoc& operator=(const WorkingDoc&) = delete;

  // util::JSONGet(Text(), path), except that for an object or array `raw` holds only its
  // opening bracket (the text of a container is not joined just to be looked at).
  util::PathResult Get(std::string_view path);

  // Text() becomes util::JSONSet(Text(), path, value); on an error nothing changes and the
  // error is JSONSet's.
  [[nodiscard]] util::Error Set(std::string_view path, std::string_view value);

  // The document as it stands.
  std::string Text() const;

 private:
  struct Source;
  struct Container;
  // A range of bytes of one source text.
  struct Piece {
    uint32_t src = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  // A value: its text, and once split, its members or elements.
  struct Node {
    Piece text;
    std::unique_ptr<Container> split;
  };
  // A member or element written since the container was split.
  struct Added {
    Piece prefix;  // what comes before the value: separator, and for members the name and ':'
    Node node;
  };
  // A member or element that came with the text, once a path went through it.
  struct Touched {
    Node node;
    uint32_t end = 0;  // just past its value in the text
  };
  struct Container {
    bool object = false;
    // The members or elements that came with the text, in order: where each value starts,
    // and for an object where each name starts and a hash of the name.
    std::vector<uint32_t> values, keys, hashes;
    std::vector<uint32_t> by_name;  // object: indexes into keys, ordered by hash then index
    uint32_t last_end = 0;  // just past the last value that came with the text, or the bracket
    std::map<uint32_t, Touched> touched;                  // by index into values
    std::deque<Added> added;                              // in order
    std::unordered_map<std::string, size_t> added_names;  // object: first added of each name

    size_t size() const { return values.size() + added.size(); }
  };

  WorkingDoc();
  std::string_view View(const Piece& p) const;
  uint32_t AddSource(std::string text);
  void Split(Node& n);
  // The value of member or element `seg` of the container `n`, or null when there is none.
  Node* Child(Node& n, std::string_view seg);
  void Append(const Node& n, std::string& out) const;

  std::vector<std::unique_ptr<Source>> sources_;
  Piece lead_, trail_;  // white space around the top-level value
  Node root_;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_WORKINGDOC_H_

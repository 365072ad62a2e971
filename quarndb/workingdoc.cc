/*
 * Reads and changes a JSON document by path while the bytes stay in source texts that are not
 * edited once added. Open checks the text, copies it into the first source and finds the top-level
 * value. Get and Set walk from the root: Split turns a container into offsets, and Child finds the
 * node for one segment. Set puts what it writes into a new source and points a node at it, in
 * place of an old value or at the end of a container. Text then joins the nodes and the untouched
 * stretches between them.
 */
#include "quarndb/workingdoc.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>

#include "util/jsonplace.h"
#include "util/pathwalk.h"
#include "util/utf8.h"
#include <quarndb/util/strings.h>

namespace quarndb {
namespace {

// Positions are kept as uint32_t, so a source has to be shorter than this for its end to fit too.
constexpr size_t kMaxSource = std::numeric_limits<uint32_t>::max();

// The functions below read text that has been checked as JSON.

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Just past the string whose opening quote is at `i`.
size_t StringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Passes over the escaped character, so that \" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Just past the number or literal that starts at `i`.
size_t ScalarEnd(std::string_view t, size_t i) {
  // A scalar has no closing mark of its own: in 12,3 the first number ends at index 2, before the
  // comma.
  while (i < t.size()) {
    switch (t[i]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ']':
      case '}':
        return i;
      default:
        ++i;
    }
  }
  return i;
}

// The value of a number as the path reader gives it.
double ParseNumber(std::string_view raw) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc()) return v;
  // Out of range: strtod picks infinity or zero with the right sign.
  const std::string copy(raw);
  // strtod needs a terminated string, which a view into a larger text is not.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// A text the document's pieces point into: the document as opened, or a value written since.
struct WorkingDoc::Source {
  std::string text;
  // Where each object and array ends, made when a container of this text is first split:
  // ends[k] is just past the closing bracket of the container that opens at opens[k].
  bool indexed = false;
  std::vector<uint32_t> opens, ends;

  // Pairs the brackets with a stack of its own instead of recursion. For [1,{}] opens becomes 0, 3
  // and ends 6, 5: the inner object closes first but keeps the slot it got when it opened.
  void Index() {
    indexed = true;
    std::vector<uint32_t> open;  // containers not yet closed, as indexes into opens
    const std::string_view t = text;
    for (size_t i = 0; i < t.size();) {
      switch (t[i]) {
        case '"':
          // Brackets inside a string must not count as containers.
          i = StringEnd(t, i);
          continue;
        case '{':
        case '[':
          open.push_back(static_cast<uint32_t>(opens.size()));
          opens.push_back(static_cast<uint32_t>(i));
          ends.push_back(0);
          break;
        case '}':
        case ']':
          if (!open.empty()) {
            ends[open.back()] = static_cast<uint32_t>(i + 1);
            open.pop_back();
          }
          break;
        default:
          break;
      }
      ++i;
    }
  }

  // Just past the value that starts at `i`.
  uint32_t ValueEnd(uint32_t i) {
    const char c = text[i];
    if (c == '"') return static_cast<uint32_t>(StringEnd(text, i));
    if (c != '{' && c != '[') return static_cast<uint32_t>(ScalarEnd(text, i));
    if (!indexed) Index();
    // Index reads from left to right, so opens is in ascending order. The search finds `i` exactly
    // as long as `i` is the place of an opening bracket, not one inside a string.
    const auto it = std::lower_bound(opens.begin(), opens.end(), i);
    return ends[static_cast<size_t>(it - opens.begin())];
  }
};

// Defined here, where Source is complete: destroying the unique_ptrs to it needs the full type.
WorkingDoc::WorkingDoc() = default;
WorkingDoc::WorkingDoc(WorkingDoc&&) noexcept = default;
WorkingDoc& WorkingDoc::operator=(WorkingDoc&&) noexcept = default;
WorkingDoc::~WorkingDoc() = default;

util::Result<WorkingDoc> WorkingDoc::Open(std::string_view json) {
  // Must come first: Split and ValueEnd index the text without checking bounds, which only valid
  // JSON allows.
  if (util::Error err = util::JSONValidate(json)) return err;
  if (json.size() >= kMaxSource) return util::Error::New("the document is 4 GiB or larger");
  WorkingDoc d;
  const uint32_t src = d.AddSource(std::string(json));
  Source& s = *d.sources_[src];
  const auto begin = static_cast<uint32_t>(SkipSpace(s.text, 0));
  const uint32_t end = s.ValueEnd(begin);
  // The three pieces meet without gaps, so Text gives back every byte. A [1] with one space on
  // either side gives 0 to 1, 1 to 4 and 4 to 5.
  d.lead_ = {src, 0, begin};
  d.root_.text = {src, begin, end};
  d.trail_ = {src, end, static_cast<uint32_t>(s.text.size())};
  return d;
}

std::string_view WorkingDoc::View(const Piece& p) const {
  return std::string_view(sources_[p.src]->text).substr(p.begin, p.end - p.begin);
}

uint32_t WorkingDoc::AddSource(std::string text) {
  // Each source sits behind its own pointer, so views and references into older texts stay good
  // when the vector grows.
  sources_.push_back(std::make_unique<Source>());
  sources_.back()->text = std::move(text);
  return static_cast<uint32_t>(sources_.size() - 1);
}

namespace {

uint32_t NameHash(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(name));
}

// The name of the member whose quoted name starts at t[i], unescaped.
std::string KeyAt(std::string_view t, size_t i) {
  const std::string_view key = t.substr(i, StringEnd(t, i) - i);
  if (key.find('\\') == std::string_view::npos) return std::string(key.substr(1, key.size() - 2));
  return util::JSONUnquote(key);
}

}  // namespace

// `n` must hold an object or array. Only its own level is recorded, as ValueEnd jumps over nested
// containers. For {"a":1,"b":[2]} keys are 1 and 7, values 5 and 11, and last_end is 14.
void WorkingDoc::Split(Node& n) {
  Source& s = *sources_[n.text.src];
  const std::string_view t = s.text;
  auto c = std::make_unique<Container>();
  c->object = t[n.text.begin] == '{';
  // Stays here for an empty container, so a member added to { } goes right after the bracket:
  // {"a":1 }.
  c->last_end = n.text.begin + 1;
  size_t i = SkipSpace(t, c->last_end);
  if (t[i] != '}' && t[i] != ']') {
    for (;;) {
      if (c->object) {
        c->keys.push_back(static_cast<uint32_t>(i));
        const size_t key_end = StringEnd(t, i);
        c->hashes.push_back(NameHash(KeyAt(t, i)));
        i = SkipSpace(t, SkipSpace(t, key_end) + 1);  // past the ':'
      }
      c->values.push_back(static_cast<uint32_t>(i));
      c->last_end = s.ValueEnd(static_cast<uint32_t>(i));
      i = SkipSpace(t, c->last_end);
      if (t[i] != ',') break;
      i = SkipSpace(t, i + 1);
    }
  }
  if (c->object) {
    c->by_name.resize(c->keys.size());
    for (uint32_t k = 0; k < c->by_name.size(); ++k) c->by_name[k] = k;
    // Equal hashes stay in text order, so Child meets the first of several members with the same
    // name before the others.
    std::sort(c->by_name.begin(), c->by_name.end(), [&](uint32_t a, uint32_t b) {
      return c->hashes[a] != c->hashes[b] ? c->hashes[a] < c->hashes[b] : a < b;
    });
  }
  n.split = std::move(c);
}

WorkingDoc::Node* WorkingDoc::Child(Node& n, std::string_view seg) {
  Container& c = *n.split;
  // The node is made on the first visit and reused later, which keeps what was written under it.
  // The map does not move its entries, so the pointer returned stays good when others are added.
  const auto touch = [&](uint32_t k) {
    auto [it, fresh] = c.touched.try_emplace(k);
    if (fresh) {
      Source& s = *sources_[n.text.src];
      // Kept apart from the node's own text: Set may point the node at another source, and Append
      // still has to know where the old value stopped in this one.
      it->second.end = s.ValueEnd(c.values[k]);
      it->second.node.text = {n.text.src, c.values[k], it->second.end};
    }
    return &it->second.node;
  };
  if (!c.object) {
    const long long index = util::ParsePathIndex(seg);
    if (index < 0 || static_cast<size_t>(index) >= c.size()) return nullptr;
    const auto k = static_cast<size_t>(index);
    // Elements that came with the text take the first indexes: with three of them, index 3 is
    // added[0].
    if (k < c.values.size()) return touch(static_cast<uint32_t>(k));
    return &c.added[k - c.values.size()].node;
  }
  // The first member of the name: those that came with the text come before those added.
  const uint32_t h = NameHash(seg);
  auto it = std::lower_bound(c.by_name.begin(), c.by_name.end(), h,
                             [&](uint32_t k, uint32_t want) { return c.hashes[k] < want; });
  const std::string_view t = sources_[n.text.src]->text;
  for (; it != c.by_name.end() && c.hashes[*it] == h; ++it) {
    // Different names can share a 32-bit hash, so the name itself decides.
    if (KeyAt(t, c.keys[*it]) == seg) return touch(*it);
  }
  const auto added = c.added_names.find(std::string(seg));
  return added == c.added_names.end() ? nullptr : &c.added[added->second].node;
}

namespace {

bool IsContainer(char c) { return c == '{' || c == '['; }

}  // namespace

util::PathResult WorkingDoc::Get(std::string_view path) {
  util::PathResult r;
  util::PathWalker walker(path);
  Node* n = &root_;
  while (!walker.done()) {
    const std::string_view seg = walker.Next();
    if (!n->split) {
      // A path that goes on into a string, number or literal finds nothing, and the result stays
      // as constructed.
      if (!IsContainer(View(n->text)[0])) return r;
      Split(*n);
    }
    n = Child(*n, seg);
    if (n == nullptr) return r;
  }
  const std::string_view raw = View(n->text);
  if (n->split || IsContainer(raw[0])) {
    r.kind = util::JSONKind::kJSON;
    // The text of a split container does not show what was written inside it since; its opening
    // bracket still holds.
    r.raw.assign(raw.substr(0, 1));
    return r;
  }
  r.raw.assign(raw);
  switch (raw[0]) {
    case 'n':
      r.kind = util::JSONKind::kNull;
      break;
    case 't':
      r.kind = util::JSONKind::kTrue;
      break;
    case 'f':
      r.kind = util::JSONKind::kFalse;
      break;
    case '"':
      r.kind = util::JSONKind::kString;
      r.str = util::JSONUnquote(raw);
      break;
    default:
      r.kind = util::JSONKind::kNumber;
      r.num = ParseNumber(raw);
  }
  return r;
}

// Every check comes before the first change to a node, so a failed call leaves the document's text
// as it was. Containers split on the way stay split, which does not alter what Text returns.
util::Error WorkingDoc::Set(std::string_view path, std::string_view value) {
  if (util::Error err = util::JSONValidate(value)) {
    return util::Error::New("JSONSet: the new value is " + err.message());
  }
  const size_t value_depth = util::JSONNestingDepth(value);
  const auto too_deep = [&] {
    return util::Error::New("JSONSet: writing at path " + util::JSONQuote(path) +
                            " would nest deeper than " + std::to_string(util::kMaxJSONDepth) +
                            " levels");
  };
  const auto bad_segment = [&] {
    return util::Error::New("JSONSet: path " + util::JSONQuote(path) +
                            " names a member that is not valid UTF-8");
  };
  util::PathWalker walker(path);
  Node* n = &root_;
  size_t depth = 0;  // containers around n
  std::string seg;
  while (!walker.done()) {
    // A copy, since added_names needs this segment after the walker has moved on through the inner
    // ones.
    seg.assign(walker.Next());
    if (!n->split) {
      if (!IsContainer(View(n->text)[0])) {
        return util::Error::New("JSONSet: segment " + util::JSONQuote(seg) + " of path " +
                                util::JSONQuote(path) +
                                " meets a value that is neither an object nor an array");
      }
      Split(*n);
    }
    Container& c = *n->split;
    // Child returns null for a malformed index and for a missing element alike, so the malformed
    // one is told apart first.
    if (!c.object && util::ParsePathIndex(seg) < 0) {
      return util::Error::New("JSONSet: segment " + util::JSONQuote(seg) + " of path " +
                              util::JSONQuote(path) + " is not an array index");
    }
    if (Node* child = Child(*n, seg)) {
      n = child;
      ++depth;
      continue;
    }
    // An array grows only at its end: with 3 elements index 3 appends and index 4 is an error.
    if (!c.object && static_cast<size_t>(util::ParsePathIndex(seg)) != c.size()) {
      return util::Error::New("JSONSet: index " + seg + " of path " + util::JSONQuote(path) +
                              " lies past the end of an array of " + std::to_string(c.size()) +
                              " elements");
    }
    // A new member or element at the end of the container; the remaining segments become
    // nested objects. Names must be valid UTF-8: written with replacement characters they
    // would no longer be found at the same path.
    std::string insert = c.size() == 0 ? "" : ",";
    if (c.object) {
      if (!util::ValidUTF8(seg)) return bad_segment();
      util::JSONQuoteTo(insert, seg);
      insert += ':';
    }
    // The prefix stops here because the objects opened below belong to the new value, where later
    // paths can reach them. Writing 1 at a.b into {"x":0} makes ,"a":{"b":1} with a prefix of 5
    // bytes, and the node covers bytes 5 to 12.
    const auto prefix = static_cast<uint32_t>(insert.size());
    size_t closers = 0;
    while (!walker.done()) {
      const std::string_view inner = walker.Next();
      if (!util::ValidUTF8(inner)) return bad_segment();
      // Even a segment such as 0 makes an object here, not an array.
      insert += '{';
      util::JSONQuoteTo(insert, inner);
      insert += ':';
      ++closers;
    }
    // Counts the containers around `n`, `n` itself and one object for each closer: for a.b added
    // to the root object, 0 + 1 + 1 before the value's own depth.
    if (depth + 1 + closers + value_depth > static_cast<size_t>(util::kMaxJSONDepth)) {
      return too_deep();
    }
    if (insert.size() + value.size() + closers >= kMaxSource) {
      return util::Error::New("JSONSet: the new value is 4 GiB or larger");
    }
    insert.append(value);
    insert.append(closers, '}');
    const auto size = static_cast<uint32_t>(insert.size());
    const uint32_t src = AddSource(std::move(insert));
    // The size is read before the push_back, so it is the index of the new entry.
    if (c.object) c.added_names.try_emplace(seg, c.added.size());
    c.added.push_back(Added{{src, 0, prefix}, Node{{src, prefix, size}, {}}});
    return {};
  }
  // The value takes the place of `n`, so `n` itself is not counted, unlike for an added member.
  if (depth + value_depth > static_cast<size_t>(util::kMaxJSONDepth)) return too_deep();
  if (value.size() >= kMaxSource)
    return util::Error::New("JSONSet: the new value is 4 GiB or larger");
  n->text = {AddSource(std::string(value)), 0, static_cast<uint32_t>(value.size())};
  // The old offsets belong to the former source; left in place, they would be read against the new
  // one.
  n->split.reset();
  return {};
}

void WorkingDoc::Append(const Node& n, std::string& out) const {
  const std::string_view text = View(n.text);
  if (!n.split) {
    out += text;
    return;
  }
  // The text between the members a path went through is copied as it is; members added come
  // after the last one that came with the text.
  const Container& c = *n.split;
  const std::string_view src = sources_[n.text.src]->text;
  // Marks how far the source has been copied. It only moves forward, as touched runs by ascending
  // index. With the 2 of [1,2,3] set to 9, the loop copies [1, and then 9, and goes on from 4,
  // just past the old value.
  uint32_t pos = n.text.begin;
  for (const auto& [k, t] : c.touched) {
    out += src.substr(pos, c.values[k] - pos);
    Append(t.node, out);
    pos = t.end;
  }
  out += src.substr(pos, c.last_end - pos);
  for (const Added& a : c.added) {
    out += View(a.prefix);
    Append(a.node, out);
  }
  // What is left is the closing bracket and any white space before it, so [1 ] with 2 added
  // becomes [1,2 ].
  out += src.substr(c.last_end, n.text.end - c.last_end);
}

std::string WorkingDoc::Text() const {
  // The outer white space lies outside root_, so changes to the root value leave it alone.
  std::string out(View(lead_));
  Append(root_, out);
  out += View(trail_);
  return out;
}

}  // namespace quarndb

/// @file
/// The change an atomic rule makes to one field of a JSON document.
///
/// Thread-safety: plain integer values.
#ifndef QUARNDB_ATOM_MODIFIER_H_
#define QUARNDB_ATOM_MODIFIER_H_

namespace quarndb::atom {

/// A signed integer naming the change. Any other value is accepted in a rule and changes
/// nothing; Modifier(7) is a valid value of the type.
enum Modifier : int {
  /// Write the rule's value at the path, replacing what is there or adding the member.
  ModSet = 0,
  /// Add the rule's value to the number at the path, or add it as a duration in nanoseconds to
  /// the point in time (RFC 3339 text) at the path.
  ModAdd = 1,
};

}  // namespace quarndb::atom

#endif  // QUARNDB_ATOM_MODIFIER_H_

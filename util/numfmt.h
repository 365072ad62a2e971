// Number text shared by the JSON toolkit and atomic rules: a 64-bit floating point number in
// plain decimal notation.
//
// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_UTIL_NUMFMT_H_
#define QUARNDB_UTIL_NUMFMT_H_

#include <string>

namespace quarndb::util {

// `v` in plain decimal notation, never with an exponent, using the fewest significant digits
// that read back as exactly `v` (the shortest round-trip digits), padded with zeros where the
// decimal point lies outside them: 1e21 -> "1000000000000000000000", 1e23 ->
// "100000000000000000000000", 5e-324 -> "0.000...0005" (323 zeros after the point), 0.1 ->
// "0.1", -0.0 -> "-0". NaN and the infinities, which have no decimal form, give "NaN", "+Inf"
// and "-Inf" (none of them is valid JSON).
std::string FormatFloatPlain(double v);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_NUMFMT_H_

// How OpenSSL's state ends with a process that hosts the RPC framework's threads.
//
// Thread-safety: call once, first in main (or from a static initialiser), before any thread starts.
#ifndef QUARNDB_UTIL_OPENSSLEXIT_H_
#define QUARNDB_UTIL_OPENSSLEXIT_H_

namespace quarndb::util {

// Leaves OpenSSL's global and per-thread state in place until the process is gone instead of
// freeing it from an exit handler. The RPC framework's background threads may still be ending
// while the process exits; once that handler has run, a thread ending later can no longer free
// its own error state (it is lost), and one still working would use freed memory. Only OpenSSL's
// first initialisation decides this, so it must come before anything else touches OpenSSL.
void KeepOpenSSLStateUntilExit();

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_OPENSSLEXIT_H_

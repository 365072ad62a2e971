/*
 * Initialises OpenSSL explicitly, with the option that registers no exit handler.
 */
#include "util/opensslexit.h"

#include <openssl/crypto.h>

namespace quarndb::util {

void KeepOpenSSLStateUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace quarndb::util

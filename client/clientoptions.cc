/*
 * Turns settings into functions that each fill in part of a ClientRecord. A call here only
 * captures its arguments; parsing, file reads and key checks happen when the returned function is
 * applied to a record. A later option overwrites the fields an earlier one set. Options return
 * nothing, so an unusable URL becomes the fallback address and a TLS failure is kept in the
 * record's tlsErr.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "util/file.h"
#include "util/url.h"
#include <quarndb/client/clientoptions.h>

namespace quarndb::client {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The text of OpenSSL's most recent error, clearing its queue.
std::string OpenSSLError() {
  // Takes the earliest entry of this thread's queue; the rest are dropped so they can't surface in
  // a later message.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads from the string's own memory without copying it, so `text` must outlive the
// result.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Checks that `crt` holds a certificate chain and `key` the private key of its first
// certificate.
util::Error CheckKeyPair(const std::string& crtPath, const std::string& crt,
                         const std::string& keyPath, const std::string& key) {
  BioPtr cbio = MemBio(crt);
  // Reads only the first certificate, the one the key must belong to; any that follow are not
  // parsed here.
  X509Ptr leaf{PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)};
  if (!leaf) {
    return util::Error::New("tls: failed to find any PEM certificate in " + crtPath + ": " +
                            OpenSSLError());
  }
  BioPtr kbio = MemBio(key);
  PKeyPtr pkey{PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr)};
  if (!pkey) {
    return util::Error::New("tls: failed to find any PEM private key in " + keyPath + ": " +
                            OpenSSLError());
  }
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    // Drops the mismatch entry, which would otherwise stay queued for a later call on this thread.
    ERR_clear_error();
    return util::Error::New("tls: private key in " + keyPath +
                            " does not match the certificate in " + crtPath);
  }
  return {};
}

}  // namespace

ClientOption ClientOptionsFromURL(std::string surl) {
  return [surl = std::move(surl)](ClientRecord& c) {
    util::Result<util::URLHost> u = util::ParseURLHost(surl);
    if (!u.ok()) {
      c.srvAddr = std::string(kFallbackAddress);
      return;
    }
    std::string host = u->hostname;
    // A colon inside the host means IPv6, which needs brackets to stand apart from the port: ::1
    // with port 5000 becomes [::1]:5000.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    c.srvAddr = host + ":" + (u->port.empty() ? std::string(kDefaultPort) : u->port);
  };
}

ClientOption WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ClientRecord& c) { c.timeout = timeout; };
}

ClientOption WithStreamIdleTimeout(std::chrono::nanoseconds idle) {
  return [idle](ClientRecord& c) { c.streamIdleTimeout = idle; };
}

ClientOption WithKeepalive(std::chrono::nanoseconds time, std::chrono::nanoseconds timeout) {
  return [time, timeout](ClientRecord& c) {
    c.keepaliveTime = time;
    // Zero or a negative timeout selects the default, while `time` is stored unchanged.
    c.keepaliveTimeout = timeout.count() > 0 ? timeout : kDefaultKeepaliveTimeout;
  };
}

ClientOption WithReconnectBackoff(std::chrono::nanoseconds max) {
  return [max](ClientRecord& c) {
    c.reconnectBackoff = max.count() > 0 ? max : std::chrono::nanoseconds(kDefaultReconnectBackoff);
  };
}

ClientOption WithWaitForReady() {
  return [](ClientRecord& c) { c.waitForReady = true; };
}

ClientOption WithRetryPolicy(RetryPolicy policy) {
  return [policy](ClientRecord& c) { c.retry = policy; };
}

ClientOption WithLogger(LogFunc logger) {
  return [logger = std::move(logger)](ClientRecord& c) { c.logger = logger; };
}

ClientOption WithTLSAuth(std::string crt, std::string key, std::string cacrt) {
  return [crt = std::move(crt), key = std::move(key), cacrt = std::move(cacrt)](ClientRecord& c) {
    // Set before any file is read, so a failed load still leaves the record marked secure, with
    // tlsErr set and no tlscfg.
    c.secure = true;
    // Clears what an earlier use of this option left, so the outcome reflects these three files
    // alone.
    c.tlscfg.reset();
    c.tlsErr = {};
    util::Result<std::string> ca = util::ReadFile(cacrt);
    if (!ca.ok()) {
      c.tlsErr = ca.error();
      return;
    }
    util::Result<std::string> certPEM = util::ReadFile(crt);
    if (!certPEM.ok()) {
      c.tlsErr = certPEM.error();
      return;
    }
    util::Result<std::string> keyPEM = util::ReadFile(key);
    if (!keyPEM.ok()) {
      c.tlsErr = keyPEM.error();
      return;
    }
    if (util::Error err = CheckKeyPair(crt, *certPEM, key, *keyPEM)) {
      c.tlsErr = err;
      return;
    }
    // Assembled aside and stored last: tlscfg gets a value only after the three reads and the pair
    // check succeeded.
    TLSConfig cfg;
    cfg.rootCAs = std::move(*ca);
    cfg.certChain = std::move(*certPEM);
    cfg.privateKey = std::move(*keyPEM);
    c.tlscfg = std::move(cfg);
  };
}

}  // namespace quarndb::client

/*
 * Creates throwaway keys and certificates for TLS tests with OpenSSL and offers small helpers for
 * temporary directories, files and child processes. MakeTestPKI drives the first part: each key
 * goes into a certificate, both are turned into PEM text, and the pairs are returned and also
 * saved as files. It builds two unrelated authorities, so a test can present a server certificate
 * that its client has no reason to accept. Where a failure is checked in the certificate code, the
 * process aborts instead of handing back a half-made result.
 */
#include "tests/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "util/file.h"
#include "util/opensslexit.h"

namespace quarndb::testing {

namespace {

// Before any test touches OpenSSL: the RPC framework's threads may still be ending when a test
// binary exits (see KeepOpenSSLStateUntilExit).
[[maybe_unused]] const bool kOpenSSLStateKept = (util::KeepOpenSSLStateUntilExit(), true);

// Being noreturn, it lets helpers that return a value use their result right after the check.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) Die("EVP_EC_gen");
  return k;
}

// Adds one extension, with `value` in OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the extension made here must still be freed; the position -1
// appends it.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with key `key`, signed by `issuer`/`issuerKey` (self-signed when null).
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const char* san, const char* eku) {
  // Counts up across the whole process, so certificates of one issuer never share a serial number.
  static long serial = 1;
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates small clock differences; the end is 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, so the subject must be
  // filled in before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, eku);
    // Only the server certificates pass names here; TLS clients match the host they dialled
    // against this list.
    if (san) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // The signature covers all the fields and extensions, so signing has to come last.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) Die("X509_sign");
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so reading it needs no password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void Save(const std::string& dir, const std::string& base, const PemPair& p) {
  WriteFile(dir + "/" + base + ".crt", p.cert);
  WriteFile(dir + "/" + base + ".key", p.key);
}

}  // namespace

// `dir` must already exist. The second server certificate carries the same name and addresses as
// the first, so a client that trusts only `ca` refuses it for its signer and not for a host
// mismatch.
TestPKI MakeTestPKI(const std::string& dir) {
  TestPKI pki;
  pki.dir = dir;
  Key caKey = NewKey();
  Cert ca = MakeCert("test CA", caKey.get(), nullptr, nullptr, true, nullptr, nullptr);
  Key srvKey = NewKey();
  Cert srv = MakeCert("127.0.0.1", srvKey.get(), ca.get(), caKey.get(), false,
                      "IP:127.0.0.1,DNS:localhost", "serverAuth");
  Key cliKey = NewKey();
  Cert cli =
      MakeCert("test client", cliKey.get(), ca.get(), caKey.get(), false, nullptr, "clientAuth");
  Key otherKey = NewKey();
  Cert other = MakeCert("other CA", otherKey.get(), nullptr, nullptr, true, nullptr, nullptr);
  Key otherSrvKey = NewKey();
  Cert otherSrv = MakeCert("127.0.0.1", otherSrvKey.get(), other.get(), otherKey.get(), false,
                           "IP:127.0.0.1,DNS:localhost", "serverAuth");

  pki.ca = {CertPEM(ca.get()), KeyPEM(caKey.get())};
  pki.server = {CertPEM(srv.get()), KeyPEM(srvKey.get())};
  pki.client = {CertPEM(cli.get()), KeyPEM(cliKey.get())};
  pki.otherCA = {CertPEM(other.get()), KeyPEM(otherKey.get())};
  pki.otherServer = {CertPEM(otherSrv.get()), KeyPEM(otherSrvKey.get())};
  Save(dir, "ca", pki.ca);
  Save(dir, "server", pki.server);
  Save(dir, "client", pki.client);
  Save(dir, "other-ca", pki.otherCA);
  Save(dir, "other-server", pki.otherServer);
  return pki;
}

// The caller owns the new directory and has to remove it.
std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarndb-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

// A test may have taken away the directory's permissions, which would block the removal, so the
// owner's are added back first. The error_code overloads report failures without throwing from a
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be read gives the same empty string as an empty file.
std::string ReadAll(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  return text.ok() ? *std::move(text) : std::string();
}

// Returns the child's pid, or -1 when fork fails, without waiting; the caller must reap the child.
// Empty names in `files` leave that stream inherited. execv does not search PATH, so argv[0] must
// be a path.
pid_t Spawn(const std::vector<std::string>& argv, const StdFiles& files) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if ((!files.in.empty() && !freopen(files.in.c_str(), "r", stdin)) ||
      (!files.out.empty() && !freopen(files.out.c_str(), "w", stdout)) ||
      (!files.err.empty() && !freopen(files.err.c_str(), "w", stderr))) {
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace quarndb::testing

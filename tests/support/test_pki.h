// A test certificate authority made at test time with libcrypto: CA, server
// and client certificates with chosen names and validity, written as PEM
// files into a directory of the test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace testpki {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509 *x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline void write_pem(const std::string &path, EVP_PKEY *key, X509 *cert) {
  FILE *f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  const bool ok = key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                      : PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

inline void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// What a certificate says: common name, subject alternative names such as
// "DNS:localhost,IP:127.0.0.1" (empty: none), validity in days from now.
struct CertSpec {
  std::string cn = "localhost";
  std::string sans = "DNS:localhost,IP:127.0.0.1";
  long from_days = -1;
  long to_days = 30;
  bool client = false;  // extendedKeyUsage clientAuth instead of serverAuth
};

// One CA: its key and self-signed certificate in `dir` as NAME-ca.pem.
class TestCa {
 public:
  TestCa(const std::string &dir, const std::string &name) : dir_(dir), name_(name) {
    key_ = new_key();
    cert_.reset(X509_new());
    X509 *c = cert_.get();
    fill(c, key_.get(), name + " Test CA", -1, 365, serial_++);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    check(X509_sign(c, key_.get(), EVP_sha256()) > 0, "sign CA");
    write_pem(ca_file(), nullptr, c);
  }
  std::string ca_file() const { return dir_ + name_ + "-ca.pem"; }
  // Issues a certificate and its key: NAME.pem and NAME.key in the directory.
  void issue(const std::string &name, const CertSpec &spec) {
    PkeyPtr key = new_key();
    CertPtr cert(X509_new());
    X509 *c = cert.get();
    fill(c, key.get(), spec.cn, spec.from_days, spec.to_days, serial_++);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    add_ext(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, cert_.get(), NID_ext_key_usage, spec.client ? "clientAuth" : "serverAuth");
    if (!spec.sans.empty()) add_ext(c, cert_.get(), NID_subject_alt_name, spec.sans);
    check(X509_sign(c, key_.get(), EVP_sha256()) > 0, "sign");
    write_pem(cert_file(name), nullptr, c);
    write_pem(key_file(name), key.get(), nullptr);
  }
  std::string cert_file(const std::string &name) const { return dir_ + name + ".pem"; }
  std::string key_file(const std::string &name) const { return dir_ + name + ".key"; }

 private:
  static PkeyPtr new_key() {
    PkeyPtr k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key");
    return k;
  }
  static void fill(X509 *c, EVP_PKEY *key, const std::string &cn, long from_days, long to_days, long serial) {
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(c), to_days * 86400L);
    X509_set_pubkey(c, key);
    X509_NAME *n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  }
  std::string dir_;
  std::string name_;
  PkeyPtr key_;
  CertPtr cert_;
  long serial_ = 1;
};

}  // namespace testpki

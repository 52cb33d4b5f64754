#include "testca.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace sealpost::testsupport {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::shared_ptr<EVP_PKEY> newKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::RSA2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_X509(bio, cert) != 1) die("certificate PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("key PEM");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("extension");
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> newCert(EVP_PKEY* key, X509_NAME* subject, long serial) {
  X509* cert = X509_new();
  if (!cert) die("certificate");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_set_subject_name(cert, subject);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  return std::shared_ptr<X509>(cert, X509_free);
}

}  // namespace

TestCA TestCA::Make(const std::string& common_name, KeyKind kind) {
  TestCA ca;
  ca.key_ = newKey(kind);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("sealpost tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  ca.cert_ = newCert(ca.key_.get(), name, 1);
  X509_set_issuer_name(ca.cert_.get(), name);
  X509_NAME_free(name);
  addExt(ca.cert_.get(), ca.cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.cert_.get(), ca.cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.cert_.get(), ca.cert_.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.cert_.get(), ca.key_.get(), EVP_sha256()) <= 0) die("CA signature");
  ca.cert_pem_ = pemOf(ca.cert_.get());
  ca.key_pem_ = pemOf(ca.key_.get());
  return ca;
}

IssuedCert TestCA::Issue(const std::vector<std::string>& names) const {
  static long serial = 100;
  auto key = newKey(KeyKind::RSA2048);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.at(0).c_str()), -1, -1,
                             0);
  auto cert = newCert(key.get(), subject, ++serial);
  X509_NAME_free(subject);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& name : names) {
    unsigned char buf[16];
    const bool ip = inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
  }
  addExt(cert.get(), cert_.get(), NID_subject_alt_name, san.c_str());
  addExt(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) die("certificate signature");
  return IssuedCert{pemOf(cert.get()) + cert_pem_, pemOf(key.get())};
}

}  // namespace sealpost::testsupport

/*
 * Builds a throwaway certificate hierarchy with OpenSSL when a test fixture is built: fresh P-256
 * keys, two self-signed CAs, four server certificates that share one server key, and a hashed CA
 * directory. Everything is written as PEM into a temporary directory that the destructor removes.
 * Make is the single certificate builder; MakeCa and MakeServer only fix its extensions and
 * validity. MakeClient later reloads a CA and its key from the written files, so it depends on the
 * constructor having written them. Failures are reported as test failures rather than thrown, so
 * the object may be left partly filled.
 */
#include "testing/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {
namespace {

// These deleters make unique_ptr release OpenSSL objects through their own free functions rather
// than delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// One day in seconds. Validity bounds are offsets from now, so -3 * kDay to -kDay gives a
// certificate that expired a day ago.
constexpr long kDay = 24 * 60 * 60;

// A certificate for key, named cn, valid from not_before to not_after (seconds from now), with
// the given extensions, signed by issuer_key as issuer (itself when issuer is null).
Cert Make(EVP_PKEY* key, const char* cn, long not_before, long not_after,
          const std::vector<std::pair<int, const char*>>& extensions, X509* issuer,
          EVP_PKEY* issuer_key, long serial) {
  // Make returns null on any failure, and the unique_ptr frees the half-built certificate on every
  // early return.
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // Version value 2 means X.509 v3, which the extensions added below need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // notBefore and notAfter are set to the current time plus the given seconds, so negative offsets
  // lie in the past.
  X509_gmtime_adj(X509_getm_notBefore(c), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vantorel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate names and signs itself; otherwise the issuer's subject becomes
  // this certificate's issuer name.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension parser both certificates, so "hash" can derive the subject key
  // identifier from this key and "keyid" can copy the signer's identifier.
  X509V3_set_ctx(&ctx, signer, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // One bad extension aborts the whole certificate. X509_add_ext keeps its own copy, so ext is
    // freed on both paths.
    if (ext == nullptr || X509_add_ext(c, ext, -1) != 1) {
      X509_EXTENSION_free(ext);
      return nullptr;
    }
    X509_EXTENSION_free(ext);
  }
  // Signs with the issuer's key, or with the certificate's own key when it is self-signed;
  // X509_sign returns 0 on failure.
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

Cert MakeCa(EVP_PKEY* key, const char* cn, long serial) {
  // The CA is backdated one day and valid for thirty, with CA:TRUE and keyCertSign so it can sign
  // server and client certificates. Its subject key identifier is what their authority key
  // identifier refers to.
  return Make(key, cn, -kDay, 30 * kDay,
              {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, "critical,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"}},
              nullptr, nullptr, serial);
}

Cert MakeServer(EVP_PKEY* key, const char* names, long not_before, long not_after, X509* ca,
                EVP_PKEY* ca_key, long serial) {
  return Make(key, "server", not_before, not_after,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature"},
               {NID_ext_key_usage, "serverAuth"},
               {NID_subject_alt_name, names},
               {NID_authority_key_identifier, "keyid"}},
              ca, ca_key, serial);
}

// The file is closed even when the PEM write fails. Success needs both the write and the close,
// since fclose flushes the buffered data.
bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// Each call makes a fresh EC key on P-256; the result is null when generation fails.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Returns null when the file cannot be opened or holds no PEM certificate.
Cert ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

Key ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

}  // namespace

TestCertificates::TestCertificates() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-certs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no temporary directory for the test certificates";
    return;
  }
  // dir_ is set only after the directory exists, so the destructor removes nothing when creation
  // failed.
  dir_ = pattern;
  ca_file_ = dir_ + "/ca.pem";
  ca_dir_ = dir_ + "/ca.d";

  Key ca_key = NewKey();
  Key other_ca_key = NewKey();
  Key server_key = NewKey();
  if (!ca_key || !other_ca_key || !server_key) {
    ADD_FAILURE() << "no key for the test certificates";
    return;
  }
  // The CAs take serials 1 and 2, and server certificates start at 10.
  Cert ca = MakeCa(ca_key.get(), "Vantorel test CA", 1);
  Cert other_ca = MakeCa(other_ca_key.get(), "Vantorel untrusted CA", 2);
  if (!ca || !other_ca) {
    ADD_FAILURE() << "the test CAs could not be made";
    return;
  }
  const char* kLoopback = "IP:127.0.0.1,DNS:localhost";
  struct Server {
    Files* files;
    const char* name;
    const char* names;
    long not_before, not_after;
    X509* ca;
    EVP_PKEY* ca_key;
  };
  // Each row names the Files member it fills, so one loop makes all four servers. The expired row
  // lies wholly in the past, and unknown is signed by the second CA.
  const Server servers[] = {
      {&good, "good", kLoopback, -kDay, 30 * kDay, ca.get(), ca_key.get()},
      {&wrong_name, "wrong-name", "DNS:wrong.example", -kDay, 30 * kDay, ca.get(), ca_key.get()},
      {&expired, "expired", kLoopback, -3 * kDay, -kDay, ca.get(), ca_key.get()},
      {&unknown, "unknown", kLoopback, -kDay, 30 * kDay, other_ca.get(), other_ca_key.get()},
  };
  const std::string key_file = dir_ + "/server.key";
  ca_key_file_ = dir_ + "/ca.key";
  other_ca_file_ = dir_ + "/other-ca.pem";
  other_ca_key_file_ = dir_ + "/other-ca.key";
  // The CA keys are written too, because MakeClient signs client certificates from these files
  // rather than from the in-memory keys.
  if (!WriteCert(ca_file_, ca.get()) || !WriteKey(key_file, server_key.get()) ||
      !WriteKey(ca_key_file_, ca_key.get()) || !WriteCert(other_ca_file_, other_ca.get()) ||
      !WriteKey(other_ca_key_file_, other_ca_key.get())) {
    ADD_FAILURE() << "the test certificates could not be written to " << dir_;
    return;
  }
  // Serials are handed out in array order: good 10, wrong-name 11, expired 12, unknown 13.
  long serial = 10;
  for (const Server& s : servers) {
    Cert cert =
        MakeServer(server_key.get(), s.names, s.not_before, s.not_after, s.ca, s.ca_key, serial++);
    // The paths are filled in before the write, so a failed certificate still leaves names that
    // point at missing files.
    s.files->cert = dir_ + "/" + s.name + ".pem";
    s.files->key = key_file;
    if (!cert || !WriteCert(s.files->cert, cert.get())) {
      ADD_FAILURE() << "the certificate " << s.name << " could not be made";
    }
  }
  // The directory form: the CA under the name of its subject's hash, as c_rehash lays it out.
  std::error_code ec;
  std::filesystem::create_directory(ca_dir_, ec);
  char hashed[16];
  // X509_subject_name_hash gives the lookup hash; %08lx.0 writes it as zero-padded hex with the .0
  // suffix used for the first certificate of that hash.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  // The error code from create_directory is checked here together with the write.
  if (ec || !WriteCert(ca_dir_ + "/" + hashed, ca.get())) {
    ADD_FAILURE() << "the hashed CA directory could not be written";
  }
}

bool TestCertificates::MakeClient(const Client& client, const std::string& dir) const {
  // The untrusted flag picks which CA signs; both its certificate and its key are read from the
  // files the constructor wrote.
  Cert ca = ReadCert(client.untrusted ? other_ca_file_ : ca_file_);
  Key ca_key = ReadKey(client.untrusted ? other_ca_key_file_ : ca_key_file_);
  Key key = NewKey();
  if (!ca || !ca_key || !key) {
    ADD_FAILURE() << "no CA or key for a client certificate";
    return false;
  }
  // san must outlive extensions, which holds only its c_str pointer until Make has run.
  const std::string san = "DNS:" + client.name;
  std::vector<std::pair<int, const char*>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "clientAuth"},
      {NID_authority_key_identifier, "keyid"}};
  if (client.dns_name) extensions.emplace_back(NID_subject_alt_name, san.c_str());
  // An expired client is valid from three days ago to one day ago, the same window as the expired
  // server certificate.
  Cert cert =
      Make(key.get(), client.name.c_str(), client.expired ? -3 * kDay : -kDay,
           client.expired ? -kDay : 30 * kDay, extensions, ca.get(), ca_key.get(), client.serial);
  const std::string pem = dir + "/tls-client.pem";
  const std::string pem_key = dir + "/tls-client.key";
  // Each file is written under a .new name and then renamed over the old one, key first. Within
  // one directory the rename replaces the file atomically, so a reader never sees a partly written
  // file.
  if (!cert || !WriteKey(pem_key + ".new", key.get()) || !WriteCert(pem + ".new", cert.get()) ||
      std::rename((pem_key + ".new").c_str(), pem_key.c_str()) != 0 ||
      std::rename((pem + ".new").c_str(), pem.c_str()) != 0) {
    ADD_FAILURE() << "the client certificate " << client.name << " could not be made in " << dir;
    return false;
  }
  return true;
}

TestCertificates::~TestCertificates() {
  // An empty dir_ means the temporary directory was never created.
  if (dir_.empty()) return;
  std::error_code ec;
  // Errors go into ec, so cleanup never throws from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vantorel::testing

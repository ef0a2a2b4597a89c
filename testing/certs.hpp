// TestCertificates: a test certificate authority and server certificates, made when the test runs
// (with OpenSSL's library; nothing is kept in the tree) and written as PEM files into a temporary
// directory that goes with the object.
//
//   ca_file()    the test CA's certificate: for SSL_CERT_FILE or a client's trust
//   ca_dir()     a hashed directory holding it: for SSL_CERT_DIR
//   good         for 127.0.0.1 and localhost, signed by the test CA
//   wrong_name   for wrong.example only, signed by the test CA
//   expired      for 127.0.0.1 and localhost, signed by the test CA, expired yesterday
//   unknown      for 127.0.0.1 and localhost, signed by another CA that nobody trusts
//
// MakeClient makes client certificates on demand, into a directory of the caller's, under the
// names an agent reads (tls-client.pem and tls-client.key).
//
// Keys are ECDSA P-256, which are made in a moment.
//
// Thread-safety: immutable once made.
#ifndef VANTOREL_TESTING_CERTS_HPP_
#define VANTOREL_TESTING_CERTS_HPP_

#include <string>

namespace vantorel::testing {

class TestCertificates {
 public:
  // A server's certificate and private key files.
  struct Files {
    std::string cert;
    std::string key;
  };

  // Makes them all; a failure is a test failure (ADD_FAILURE), and leaves files missing.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  struct Client {
    std::string name = "agent.example";  // the DNS name in subjectAltName and the common name
    long serial = 100;
    bool expired = false;
    bool untrusted = false;  // signed by the CA nobody trusts
    bool dns_name = true;    // false: the common name alone, no subjectAltName
  };
  // Writes a client certificate and its new key into dir as tls-client.pem and tls-client.key
  // (replacing them by a rename each, as a renewal would); false (and a test failure) when it
  // cannot.
  bool MakeClient(const Client& client, const std::string& dir) const;

  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_dir() const { return ca_dir_; }

  Files good;
  Files wrong_name;
  Files expired;
  Files unknown;

 private:
  std::string dir_;
  std::string ca_file_;
  std::string ca_dir_;
  std::string ca_key_file_;
  std::string other_ca_file_;
  std::string other_ca_key_file_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_CERTS_HPP_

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
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_CERTS_HPP_

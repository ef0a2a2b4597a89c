#include "platform/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/error.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/tls_api.hpp"

namespace vantorel::platform {

// The connection under a session, as the library's BIO sees it: the descriptor, and what the
// reads saw (for the words of a failure).
struct TlsWire {
  const TlsApi* api = nullptr;
  int fd = -1;
  int first_byte = -1;  // the first byte the server sent, or -1
  int last_errno = 0;   // errno of the last read or write that failed
  bool eof = false;     // a read met the end of the TCP stream
};

namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

using Wire = TlsWire;

int WireRead(BIO* bio, char* buf, int size) {
  auto* wire = static_cast<Wire*>(Tls()->bio_get_data(bio));
  const TlsApi& a = *wire->api;
  a.bio_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  for (;;) {
    ssize_t n = ::recv(wire->fd, buf, static_cast<size_t>(size), 0);
    if (n > 0) {
      if (wire->first_byte < 0) wire->first_byte = static_cast<unsigned char>(buf[0]);
      return static_cast<int>(n);
    }
    if (n == 0) {
      wire->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      a.bio_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    } else {
      wire->last_errno = errno;
    }
    return -1;
  }
}

int WireWrite(BIO* bio, const char* data, int size) {
  auto* wire = static_cast<Wire*>(Tls()->bio_get_data(bio));
  const TlsApi& a = *wire->api;
  a.bio_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  for (;;) {
    ssize_t n = ::send(wire->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      a.bio_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    } else {
      wire->last_errno = errno;
    }
    return -1;
  }
}

long WireCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: there is never anything to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// The BIO type of every session's connection, made once.
BIO_METHOD* WireMethod(const TlsApi& a) {
  static BIO_METHOD* const method = [&a]() -> BIO_METHOD* {
    BIO_METHOD* m = a.bio_meth_new(a.bio_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantorel wire");
    if (m == nullptr) return nullptr;
    if (a.bio_meth_set_read(m, &WireRead) != 1 || a.bio_meth_set_write(m, &WireWrite) != 1 ||
        a.bio_meth_set_ctrl(m, &WireCtrl) != 1) {
      return nullptr;  // left to the end of the process: made once
    }
    return m;
  }();
  return method;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What a failed certificate check means, by the library's verify result.
std::string CertificateCause(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by an unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not valid yet";
    default:
      return "certificate refused";
  }
}

// Why the file at path cannot be read, or "" when it can: the words of the failing call.
std::string UnreadableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LowerFirst(ErrnoText(errno));
  char byte;
  ssize_t n = ::read(fd, &byte, 1);
  const int err = errno;
  ::close(fd);
  return n < 0 ? LowerFirst(ErrnoText(err)) : "";
}

// Why the directory at path cannot be searched, or "" when it can.
std::string UnreadableDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LowerFirst(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  return ::access(path.c_str(), R_OK | X_OK) == 0 ? "" : LowerFirst(ErrnoText(errno));
}

// The whole of a file, or "" with *error saying why it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = LowerFirst(ErrnoText(errno));
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      if (out->size() > (size_t{1} << 20)) {
        ::close(fd);
        *error = "larger than 1 MiB: not a certificate or key file";
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (n < 0) {
      *error = LowerFirst(ErrnoText(err));
      return false;
    }
    return true;
  }
}

// The password callback of a key read: there is no password to give, and nobody is asked.
int NoPassword(char*, int, int, void*) { return -1; }

// What a server's refusal of the client's certificate means, by the alert it sent; "" for an
// alert of another kind.
const char* ClientCertificateRefusal(unsigned long code) {
  switch (ERR_GET_REASON(code)) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the server requires a client certificate and none was presented";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return "the server refused the client certificate: signed by an issuer it does not know";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return "the server refused the client certificate: expired";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return "the server refused the client certificate";
    default:
      return "";
  }
}

// The first byte of a TLS server's answer to a ClientHello: a handshake record, or an alert.
bool StartsLikeTls(int first_byte) { return first_byte == 0x16 || first_byte == 0x15; }

}  // namespace

// ---- TlsTrust -----------------------------------------------------------------------------------

TlsTrust TlsTrust::FromEnvironment() {
  TlsTrust trust;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) trust.file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) trust.dir = dir;
  return trust;
}

// ---- TlsClientPair ------------------------------------------------------------------------------

TlsClientPair::~TlsClientPair() {
  if (cert_ != nullptr) api_.x509_free(cert_);
  for (X509* c : chain_) api_.x509_free(c);
  if (key_ != nullptr) api_.evp_pkey_free(key_);
}

std::shared_ptr<const TlsClientPair> TlsClientPair::Load(const std::string& cert_file,
                                                         const std::string& key_file,
                                                         std::string* error) {
  const TlsApi* a = Tls(error);
  if (a == nullptr) return nullptr;
  auto fail = [&](const std::string& file, const std::string& why) {
    *error = file + ": " + why;
    a->err_clear_error();
    return nullptr;
  };
  std::string cert_pem, key_pem, why;
  if (!ReadWholeFile(cert_file, &cert_pem, &why)) return fail(cert_file, why);
  if (!ReadWholeFile(key_file, &key_pem, &why)) return fail(key_file, why);
  std::shared_ptr<TlsClientPair> pair(new TlsClientPair(*a));
  a->err_clear_error();
  {
    BIO* bio = a->bio_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    if (bio == nullptr) return fail(cert_file, "the TLS library could not read it");
    pair->cert_ = a->pem_read_bio_x509(bio, nullptr, &NoPassword, nullptr);
    while (pair->cert_ != nullptr) {
      X509* more = a->pem_read_bio_x509(bio, nullptr, &NoPassword, nullptr);
      if (more == nullptr) break;
      pair->chain_.push_back(more);
    }
    a->bio_free(bio);
  }
  if (pair->cert_ == nullptr) return fail(cert_file, "no PEM certificate in it");
  // An encrypted key would need a password that an agent started by a service manager cannot
  // be asked for.
  if (key_pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      key_pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return fail(key_file, "the private key is encrypted: it must be stored unencrypted");
  }
  {
    BIO* bio = a->bio_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    if (bio == nullptr) return fail(key_file, "the TLS library could not read it");
    pair->key_ = a->pem_read_bio_private_key(bio, nullptr, &NoPassword, nullptr);
    a->bio_free(bio);
  }
  // The copy of the key's text goes before the process does anything else.
  explicit_bzero(key_pem.data(), key_pem.size());
  if (pair->key_ == nullptr) return fail(key_file, "no PEM private key in it");
  if (a->x509_check_private_key(pair->cert_, pair->key_) != 1) {
    return fail(key_file, "the private key does not match the certificate in " + cert_file);
  }
  if (a->x509_cmp_current_time(a->x509_get0_not_after(pair->cert_)) <= 0) {
    return fail(cert_file, "the certificate has expired");
  }
  a->err_clear_error();
  return pair;
}

// ---- TlsClientFiles -----------------------------------------------------------------------------

namespace {

std::time_t MonotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

}  // namespace

bool TlsClientFiles::FileSeen::operator==(const FileSeen& o) const {
  return there == o.there && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
}

TlsClientFiles::FileSeen TlsClientFiles::LookAt(const std::string& path) {
  FileSeen seen;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    seen.there = errno != ENOENT;
    return seen;
  }
  seen.there = true;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.mtime = st.st_mtim;
  seen.size = st.st_size;
  return seen;
}

TlsClientFiles::TlsClientFiles(const std::string& dir, std::shared_ptr<const TlsClientPair> pair,
                               Seen seen)
    : cert_file_(dir + "/" + kCertName),
      key_file_(dir + "/" + kKeyName),
      pair_(std::move(pair)),
      seen_(seen),
      looked_(MonotonicSeconds()) {}

TlsClientFiles::Seen TlsClientFiles::Look() const {
  return Seen{LookAt(cert_file_), LookAt(key_file_)};
}

std::string TlsClientFiles::Incomplete(const Seen& seen) const {
  if (seen.cert.there && !seen.key.there) {
    return key_file_ + ": missing, while the certificate " + kCertName + " is there";
  }
  if (!seen.cert.there && seen.key.there) {
    return cert_file_ + ": missing, while the private key " + kKeyName + " is there";
  }
  return "";
}

std::unique_ptr<TlsClientFiles> TlsClientFiles::Open(const std::string& dir_text,
                                                     std::string* error) {
  error->clear();
  std::string dir = dir_text;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  TlsClientFiles probe(dir, nullptr, Seen());
  const Seen seen = probe.Look();
  if (!seen.cert.there && !seen.key.there) return nullptr;
  if (std::string why = probe.Incomplete(seen); !why.empty()) {
    *error = why;
    return nullptr;
  }
  std::shared_ptr<const TlsClientPair> pair =
      TlsClientPair::Load(probe.cert_file_, probe.key_file_, error);
  if (!pair) return nullptr;
  return std::unique_ptr<TlsClientFiles>(new TlsClientFiles(dir, std::move(pair), seen));
}

std::shared_ptr<const TlsClientPair> TlsClientFiles::Current() {
  std::string line;  // logged once the lock is let go: a log write may block
  std::shared_ptr<const TlsClientPair> current;
  {
    MutexLock lock(&mu_);
    const std::time_t now = MonotonicSeconds();
    if (now == looked_) return pair_;
    looked_ = now;
    const Seen seen = Look();
    if (seen == seen_) return pair_;
    std::string why = Incomplete(seen);
    std::shared_ptr<const TlsClientPair> pair;
    if (why.empty()) {
      if (!seen.cert.there) {
        why = cert_file_ + ": missing, with " + kKeyName;
      } else {
        pair = TlsClientPair::Load(cert_file_, key_file_, &why);
      }
    }
    if (pair) {
      seen_ = seen;
      retried_ = false;
      pair_ = std::move(pair);
      line = "Using the renewed client certificate from " + cert_file_;
    } else if (!retried_) {
      // A renewal may be caught between writing one file and the other: looked at again a second
      // later before it counts as broken.
      retried_ = true;
    } else {
      seen_ = seen;
      retried_ = false;
      line = "The renewed client certificate cannot be used (" + why +
             "); the one read before stays in use";
    }
    current = pair_;
  }
  if (!line.empty()) Logf("%s", line);
  return current;
}

// ---- TlsContext ---------------------------------------------------------------------------------

std::unique_ptr<TlsContext> TlsContext::Make(const TlsTrust& trust, std::string* error) {
  const TlsApi* a = Tls(error);
  if (a == nullptr) return nullptr;
  if (WireMethod(*a) == nullptr) {
    *error = "the TLS library could not make a connection type";
    return nullptr;
  }
  a->err_clear_error();
  SSL_CTX* ctx = a->ctx_new(a->tls_client_method());
  if (ctx == nullptr) {
    *error = "the TLS library could not make a context";
    return nullptr;
  }
  std::unique_ptr<TlsContext> context(new TlsContext(*a, ctx));
  a->ctx_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Records are read in as large pieces as have arrived: one recv per answer, not two per record.
  a->ctx_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  // A write may go out in parts, each call with what is left.
  a->ctx_ctrl(ctx, SSL_CTRL_MODE,
              SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // A server that closes without close_notify ends the stream as a plain one would; Read tells
  // which it was (EndedCleanly), for the answers that end with their connection.
  a->ctx_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  a->ctx_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust.System()) {
    // The system's store; the library looks at SSL_CERT_FILE and SSL_CERT_DIR here too, and they
    // are unset.
    if (a->ctx_set_default_verify_paths(ctx) != 1) {
      *error = "the system's trusted certificates could not be read";
      return nullptr;
    }
  } else {
    // A file or directory that cannot be read is named with the cause; the library would only
    // say that it found no certificate.
    std::string why;
    if (!trust.file.empty() && !(why = UnreadableFile(trust.file)).empty()) {
      *error = Sprintf("the trusted certificates could not be read from SSL_CERT_FILE=%s: %s",
                       trust.file, why);
      return nullptr;
    }
    if (!trust.dir.empty() && !(why = UnreadableDirectory(trust.dir)).empty()) {
      *error = Sprintf("the trusted certificates could not be read from SSL_CERT_DIR=%s: %s",
                       trust.dir, why);
      return nullptr;
    }
    if (a->ctx_load_verify_locations(ctx, trust.file.empty() ? nullptr : trust.file.c_str(),
                                     trust.dir.empty() ? nullptr : trust.dir.c_str()) != 1) {
      const unsigned long err = a->err_get_error();
      const char* reason = err != 0 ? a->err_reason_error_string(err) : nullptr;
      std::string names;
      if (!trust.file.empty()) names = "SSL_CERT_FILE=" + trust.file;
      if (!trust.dir.empty()) names += (names.empty() ? "" : ", ") + ("SSL_CERT_DIR=" + trust.dir);
      *error = Sprintf("the trusted certificates could not be read from %s: %s", names,
                       reason != nullptr ? reason : "no certificate found");
      a->err_clear_error();
      return nullptr;
    }
  }
  return context;
}

TlsContext::~TlsContext() { api_.ctx_free(ctx_); }

// ---- TlsSession ---------------------------------------------------------------------------------

TlsSession::TlsSession(const TlsApi& api, ssl_st* ssl, std::unique_ptr<TlsWire> wire,
                       std::string host)
    : api_(api), ssl_(ssl), wire_(std::move(wire)), host_(std::move(host)) {}

TlsSession::~TlsSession() { api_.ssl_free(ssl_); }

std::unique_ptr<TlsSession> TlsSession::Start(const TlsContext& context, int fd,
                                              std::string_view host_text, std::string* error,
                                              const TlsClientPair* client) {
  const TlsApi& a = context.api_;
  std::string host(host_text);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  a.err_clear_error();
  SSL* ssl = a.ssl_new(context.ctx_);
  if (ssl == nullptr) {
    *error = "the TLS library could not make a session";
    return nullptr;
  }
  auto wire = std::make_unique<TlsWire>();
  wire->api = &a;
  wire->fd = fd;
  TlsWire* w = wire.get();
  std::unique_ptr<TlsSession> session(new TlsSession(a, ssl, std::move(wire), host));
  BIO* bio = a.bio_new(WireMethod(a));
  if (bio == nullptr) {
    *error = "the TLS library could not make a session";
    return nullptr;
  }
  a.bio_set_data(bio, w);
  a.bio_set_init(bio, 1);
  a.ssl_set_bio(ssl, bio, bio);  // the session owns it now
  bool named = false;
  if (IsIpAddress(host)) {
    named = a.x509_verify_param_set1_ip_asc(a.ssl_get0_param(ssl), host.c_str()) == 1;
  } else {
    // SNI, so a server of many names shows the certificate for this one, and the name check.
    named = a.ssl_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(host.c_str())) == 1 &&
            a.ssl_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) {
    a.err_clear_error();
    *error = Sprintf("TLS: %s cannot be checked against a certificate", Quote(host));
    return nullptr;
  }
  if (client != nullptr) {
    bool set = a.ssl_use_certificate(ssl, client->cert_) == 1 &&
               a.ssl_use_private_key(ssl, client->key_) == 1;
    for (X509* c : client->chain_) {
      set = set && a.ssl_ctrl(ssl, SSL_CTRL_CHAIN_CERT, 1, c) == 1;
    }
    if (!set) {
      a.err_clear_error();
      *error = "TLS: the client certificate could not be set up";
      return nullptr;
    }
  }
  a.ssl_set_connect_state(ssl);
  return session;
}

TlsSession::Io TlsSession::Handshake() {
  api_.err_clear_error();
  int ret = api_.ssl_do_handshake(ssl_);
  return ret == 1 ? Io::kDone : Failed(ret, true);
}

TlsSession::Io TlsSession::Read(char* buf, size_t size, size_t* got) {
  *got = 0;
  api_.err_clear_error();
  int ret = api_.ssl_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (ret > 0) {
    *got = static_cast<size_t>(ret);
    return Io::kDone;
  }
  return Failed(ret, false);
}

TlsSession::Io TlsSession::Write(std::string_view data, size_t* wrote) {
  *wrote = 0;
  if (data.empty()) return Io::kDone;
  api_.err_clear_error();
  int ret =
      api_.ssl_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
  if (ret > 0) {
    *wrote = static_cast<size_t>(ret);
    return Io::kDone;
  }
  return Failed(ret, false);
}

TlsSession::Io TlsSession::Failed(int ret, bool handshake) {
  const int err = api_.ssl_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      if (!handshake) return Io::kEnded;
      break;
    default:
      break;
  }
  if (handshake) {
    failure_ = "TLS handshake: " + HandshakeFailure(err);
  } else if (err == SSL_ERROR_SYSCALL && wire_->last_errno != 0) {
    failure_ = LowerFirst(ErrnoText(wire_->last_errno));
  } else if (err == SSL_ERROR_SYSCALL && wire_->eof) {
    // The TCP stream ended without TLS's close: an end, not a clean one (EndedCleanly).
    api_.err_clear_error();
    return Io::kEnded;
  } else {
    const unsigned long code = api_.err_get_error();
    failure_ = "TLS: " + (code != 0 ? LibraryFailure(code) : std::string("the connection failed"));
  }
  api_.err_clear_error();
  return Io::kFailed;
}

std::string CertificateFailure(long verify_result, const std::string& host) {
  std::string text;
  if (const TlsApi* api = Tls(); api != nullptr) {
    text = std::string(" (") + api->x509_verify_cert_error_string(verify_result) + ")";
  }
  return "TLS handshake: " + CertificateCause(verify_result, host) + text;
}

std::string TlsSession::HandshakeFailure(int err) {
  if (wire_->first_byte >= 0 && !StartsLikeTls(wire_->first_byte)) {
    return "the server does not speak TLS";
  }
  const long verify = api_.ssl_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    return CertificateCause(verify, host_) + " (" + api_.x509_verify_cert_error_string(verify) +
           ")";
  }
  if (err == SSL_ERROR_SYSCALL && wire_->last_errno != 0) {
    return LowerFirst(ErrnoText(wire_->last_errno));
  }
  const unsigned long code = api_.err_get_error();
  if (code == 0) {
    return wire_->first_byte < 0 ? "the server closed the connection without answering"
                                 : "the server closed the connection";
  }
  return LibraryFailure(code);
}

std::string TlsSession::LibraryFailure(unsigned long code) {
  const char* why = api_.err_reason_error_string(code);
  std::string words =
      why != nullptr ? why : Sprintf("library error %d", static_cast<int64_t>(code));
  const char* refusal = ClientCertificateRefusal(code);
  return *refusal != '\0' ? Sprintf("%s (%s)", refusal, words) : words;
}

bool TlsSession::EndedCleanly() const {
  // The library marks an end of the TCP stream as a received close as well
  // (SSL_OP_IGNORE_UNEXPECTED_EOF); the close_notify alert is read without the wire's end, and
  // the library reads nothing more after it.
  return (api_.ssl_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 && !wire_->eof;
}

bool TlsSession::Buffered() const { return api_.ssl_has_pending(ssl_) == 1; }

bool TlsSession::StillIdle() {
  // A few rounds: a server may have sent more than one ticket, each a record of its own.
  for (int round = 0; round < 4; ++round) {
    if (Buffered()) return false;
    pollfd p{wire_->fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    char byte;
    size_t got = 0;
    // Anything but a wait for more means the connection is no longer idle: an answer nobody asked
    // for (a 408), the end of the stream, a failure.
    if (Read(&byte, 1, &got) != Io::kWantRead) return false;
  }
  return false;
}

}  // namespace vantorel::platform

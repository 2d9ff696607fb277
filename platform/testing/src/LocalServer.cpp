/*
 * Runs a test server on its own thread and sends each routed request through one dispatch
 * function. The constructor works in a fixed order: certificates if HTTPS is asked for, the
 * httplib server, catch-all routes, the port, then the listening thread. Recorded requests and
 * handlers share one mutex, but a handler runs outside it. The helpers at the top use OpenSSL to
 * make a certificate authority and a server certificate signed by it.
 */
#include "platform/testing/LocalServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "platform/Sandbox.h"

namespace platform::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("LocalServer: ") + what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// from the subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext
// stores a copy, so the extension made here is freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "certificate extension failed");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes the certificate its own issuer, and issuerKey must then match key. The
// public key goes in before the extensions, since the key identifier is hashed from it; signing
// comes last because the signature covers all of it.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        bool authority) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orsalo tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these entries; baseURL() uses the IP address,
    // so a DNS entry alone would not do.
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

void writePem(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "cannot write the CA file");
  const bool ok = PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  check(ok, "cannot write the CA certificate");
}

// Numbers the CA files, so that several HTTPS servers sharing one home directory do not overwrite
// each other's; the certificates' own serials are the fixed 1 and 2.
std::atomic<int> gServerSerial{1};

}  // namespace

// Sizes are compared first because strncasecmp looks at no more than name.size() characters:
// without that, asking for "Accept" would also match "Accept-Encoding".
std::optional<std::string> LocalServer::RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return std::nullopt;
}

LocalServer::LocalServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const int serial = gServerSerial.fetch_add(1);
    KeyPtr caKey = makeKey();
    CertPtr caCert = makeCertificate(caKey.get(), "Orsalo test CA", nullptr, caKey.get(), 1, true);
    KeyPtr serverKey = makeKey();
    CertPtr serverCert = makeCertificate(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), 2, false);
    caPath_ = homeDirectory() + "/local-server-ca-" + std::to_string(serial) + ".pem";
    writePem(caPath_, caCert.get());
    // The server takes its own references to the certificate and the key.
    server_ = std::make_unique<httplib::SSLServer>(serverCert.get(), serverKey.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  check(server_->is_valid(), "server setup failed");
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  // Stopping waits for kept-alive connections to go idle this long.
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { dispatch(request, response); };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  // Bound here and not on the thread, so that port_ is known, and a failure can throw, before the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "cannot bind 127.0.0.1");
  thread_ = Thread::start("LocalServer", [this] {
    server_->listen_after_bind();
    stopped_.signal();
  });
}

// Handlers blocked in waitUntilReleased are let go first, since they would hold up the server's
// stop. Waiting for stopped_ then keeps the members alive until listening has ended, for at most
// 30 seconds.
LocalServer::~LocalServer() {
  release();
  server_->stop();
  stopped_.waitFor(30);
}

void LocalServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::string LocalServer::baseURL() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

URL LocalServer::url(std::string_view pathAndQuery) const {
  auto parsed = URL::parse(baseURL() + std::string(pathAndQuery));
  check(parsed.has_value(), "bad test URL");
  return *parsed;
}

std::vector<LocalServer::RecordedRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t LocalServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return remotePorts_.size();
}

void LocalServer::waitUntilReleased(double maxSeconds) { released_.waitFor(maxSeconds); }

void LocalServer::release() { released_.signal(); }

// The request is recorded before its handler runs, so a test can see it while the handler still
// blocks. An exact method wins over "*": with "GET" and "*" set for /a, a POST to /a gets the "*"
// handler. The handler is copied out and called without the lock, so it may itself call on() or
// requests().
void LocalServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    record.target = request.target;
    for (const auto& [name, value] : request.headers) record.headers.emplace_back(name, value);
    record.body = request.body;
    record.remotePort = request.remote_port;
    requests_.push_back(std::move(record));
    // A set, so three requests over one kept-alive connection from port 50000 count as one
    // connection.
    remotePorts_.insert(request.remote_port);
    if (auto it = handlers_.find({request.method, request.path}); it != handlers_.end())
      handler = it->second;
    else if (auto anyMethod = handlers_.find({"*", request.path}); anyMethod != handlers_.end())
      handler = anyMethod->second;
  }
  if (!handler) {
    response.status = 404;
    response.set_content("no handler", "text/plain");
    return;
  }
  handler(request, response);
}

// Port 0 lets the system choose, and getsockname reads the choice back. The socket is closed
// before the check, so a failed bind does not leak it.
int unusedLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  check(ok, "bind failed");
  return ntohs(address.sin_port);
}

}  // namespace platform::testing

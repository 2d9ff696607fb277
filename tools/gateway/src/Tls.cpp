#include "Tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "gateway/Codec.h"

namespace gateway {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!extension) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key`: the authority itself (no issuer) or a server certificate for `altNames`.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const std::string& altNames) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Orsalo reference gateway"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, altNames) &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

platform::Result<SSL_CTX*> makeTlsContext(const std::vector<std::string>& names, const std::string& caPath) {
  using R = platform::Result<SSL_CTX*>;
  std::string altNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string& host : names) {
    if (host.empty() || host.find_first_of(",: \t\r\n") != std::string::npos) {
      return R::failure("not a host name for the certificate: \"" + host + "\"");
    }
    altNames += ",DNS:" + host;
  }
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return R::failure("cannot make TLS keys");
  CertPtr caCert = makeCertificate(caKey.get(), "Orsalo reference gateway CA", nullptr, caKey.get(), 1, {});
  if (!caCert) return R::failure("cannot make the certificate authority");
  CertPtr serverCert = makeCertificate(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), 2, altNames);
  if (!serverCert) return R::failure("cannot make the server certificate");

  FILE* file = std::fopen(caPath.c_str(), "w");
  if (!file) return R::failure("cannot write " + caPath);
  const bool written = PEM_write_X509(file, caCert.get()) == 1;
  if (std::fclose(file) != 0 || !written) return R::failure("cannot write " + caPath);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return R::failure("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context, serverCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, serverKey.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return R::failure("cannot set up the TLS certificate");
  }
  return context;
}

}  // namespace gateway

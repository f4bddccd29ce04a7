/*
 * Builds an OpenSSL server context from PEM files and turns OpenSSL's error queue into exception
 * text. The queue belongs to the calling thread, so it is cleared before loading and read on the
 * thread where the call failed.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace orvalis::net {

std::string openssl_error_text(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

// Drops one reference; a holder that took its own with SSL_CTX_up_ref keeps the context alive.
TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsServerContext> TlsServerContext::from_pem_files(const std::filesystem::path& cert_file,
                                                                   const std::filesystem::path& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error(openssl_error_text("SSL_CTX_new failed"));
  // Owned from here on, so each throw below frees ctx.
  std::shared_ptr<TlsServerContext> out(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.string().c_str()) != 1)
    throw std::runtime_error(openssl_error_text("cannot load certificate " + cert_file.string()));
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.string().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(openssl_error_text("cannot load private key " + key_file.string()));
  // Each file can be valid alone and still belong to a different pair.
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error(openssl_error_text("private key does not match the certificate"));
  return out;
}

}  // namespace orvalis::net

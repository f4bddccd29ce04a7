#pragma once
// An OpenSSL TLS server context holding one certificate chain and its key. Kept free of
// Asio so that services can build one without pulling Beast into their translation unit.
#include <filesystem>
#include <memory>

struct ssl_ctx_st;

namespace orvalis::net {

class TlsServerContext {
 public:
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // Loads a PEM certificate (chain) and its private key. Throws std::runtime_error with
  // OpenSSL's reason when either cannot be loaded or they do not match.
  static std::shared_ptr<TlsServerContext> from_pem_files(const std::filesystem::path& cert_file,
                                                          const std::filesystem::path& key_file);

  // The context; owned by this object (take a reference with SSL_CTX_up_ref to share it).
  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// The text of OpenSSL's error queue (emptied), or `fallback` when it is empty.
std::string openssl_error_text(const std::string& fallback);

}  // namespace orvalis::net

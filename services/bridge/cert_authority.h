#pragma once
// The per-user certificate authority behind the secure event socket: a root that the user's
// root store trusts (Windows) and a localhost server certificate issued by it. Files:
// root-ca.pem, root-ca-key.pem, localhost.pem, localhost-key.pem in the certificate folder.
//
// Threading: one caller at a time (the event socket's start, under the facade's runtime lock);
// it keeps no state between calls beyond the files.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/windows_api.h"

struct evp_pkey_st;
struct x509_st;

namespace orvalis {

inline constexpr const char* WSS_ROOT_CERT_FILENAME = "root-ca.pem";
inline constexpr const char* WSS_ROOT_KEY_FILENAME = "root-ca-key.pem";
inline constexpr const char* WSS_LEAF_CERT_FILENAME = "localhost.pem";
inline constexpr const char* WSS_LEAF_KEY_FILENAME = "localhost-key.pem";
inline constexpr int WSS_ROOT_VALIDITY_DAYS = 1825;
inline constexpr int WSS_LEAF_VALIDITY_DAYS = 397;
inline constexpr int WSS_LEAF_RENEWAL_DAYS = 30;
inline constexpr Duration CERTUTIL_LIMIT = std::chrono::seconds(60);

struct PrivateKeyFree {
  void operator()(evp_pkey_st* k) const;
};
struct CertificateFree {
  void operator()(x509_st* c) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyFree>;
using Certificate = std::unique_ptr<x509_st, CertificateFree>;

// What the certificate folder depends on.
struct CertDirContext {
  PathContext paths;            // system, home, LOCALAPPDATA
  bool packaged = false;        // default of is_prod
  std::string app_storage_name;
  std::filesystem::path cwd;    // folder of the unpackaged layout

  // The running process: its paths and current folder.
  static CertDirContext current(bool packaged, std::string app_storage_name);
};

// The certificate folder, created with its parents. is_prod defaults to `packaged`.
std::filesystem::path get_wss_cert_dir(const CertDirContext& ctx, std::optional<bool> is_prod = std::nullopt);

struct WssPrepareResult {
  bool ready = true;
  bool restart_required = false;
  std::optional<std::string> error;
  std::optional<std::string> root_thumbprint;
  std::optional<std::string> cert_dir;
  json to_json() const;
};

class CertAuthority {
 public:
  CertAuthority(std::string display_name, Os os, WindowsApi& windows, Clock& clock);

  // WSS_ROOT_CA_COMMON_NAME: the display name followed by " Local Root CA".
  const std::string& root_common_name() const { return root_common_name_; }

  // RSA-2048, public exponent 65537. Throws std::runtime_error.
  static PrivateKey generate_private_key();
  // Where this authority's new keys come from: generate_private_key unless replaced. A test
  // process hands out keys it generated once, since a 2048-bit generation is its slowest step.
  using KeySource = std::function<PrivateKey()>;
  void set_key_source(KeySource source) { key_source_ = std::move(source); }
  PrivateKey new_private_key() const { return key_source_ ? key_source_() : generate_private_key(); }
  // Certificates per the root and leaf profiles, valid from now minus 5 minutes. Throw.
  Certificate _build_root_certificate(evp_pkey_st* root_key) const;
  Certificate _build_leaf_certificate(x509_st* root_cert, evp_pkey_st* root_key, evp_pkey_st* leaf_key) const;
  // PKCS #1 PEM, created readable by the owner only. Throws.
  static void _write_private_key(evp_pkey_st* key, const std::filesystem::path& path);
  static void _write_certificate(x509_st* cert, const std::filesystem::path& path);

  // SHA-1 of the DER encoding, upper-case hex.
  static std::string thumbprint(x509_st* cert);
  // A missing file gives nothing silently; an unreadable one is logged at WARNING.
  static Certificate read_certificate(const std::filesystem::path& path);
  static PrivateKey read_private_key(const std::filesystem::path& path);
  static std::string certificate_pem(x509_st* cert);

  bool is_expiring(x509_st* cert, int margin_days) const;
  bool root_is_valid(x509_st* root) const;
  bool leaf_is_valid(x509_st* leaf, x509_st* root) const;

  // The current user's root store (always true off Windows).
  bool root_is_trusted(x509_st* root);
  bool import_root(const std::filesystem::path& root_cert_path);
  // Removes a leaf pair of the older single self-signed layout.
  void cleanup_legacy_layout(const std::filesystem::path& dir);

  // frontend_mode: the configured frontend hosting mode; only "remote" needs the certificates.
  WssPrepareResult prepare_windows_wss_certificates(const CertDirContext& ctx,
                                                    const std::string& frontend_mode = "remote");

 private:
  std::string root_common_name_;
  Os os_;
  WindowsApi& windows_;
  Clock& clock_;
  KeySource key_source_;
};

}  // namespace orvalis

/*
 * Maintains a local certificate chain for a TLS server on localhost: a self-signed root CA and a
 * server (leaf) certificate signed by it. prepare_windows_wss_certificates drives the work: it
 * finds the directory, clears an old layout, reuses or regenerates the root, gets it into the
 * current user's Root store through certutil, and then reuses or regenerates the leaf. The root
 * has to come first, because the leaf is signed with its key and checked against its name and key
 * identifier. Failed OpenSSL calls throw through fail(), and the driver turns errors during
 * generation into a result with ready=false and an error text.
 */
#include "services/bridge/cert_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/tls_context.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace orvalis {

void PrivateKeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }
void CertificateFree::operator()(x509_st* c) const { X509_free(c); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(net::openssl_error_text(what)); }

// The pointer obtained here refers to the BIO's own buffer, so the text is copied out before the
// BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. ctx supplies the subject and issuer certificates from which key identifiers are
// derived. X509_add_ext stores a copy, so ext is freed here whether or not adding it succeeded.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) fail(std::string("cannot build extension ") + OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail(std::string("cannot add extension ") + OBJ_nid2sn(nid));
}

// A fresh positive serial of 159 random bits.
void set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn) fail("BN_new failed");
  do {
    // 159 bits leave the top bit of 20 bytes clear, so the number encodes as positive without an
    // extra byte and stays within the 20 octets X.509 allows. Zero is drawn again because a serial
    // must be positive.
    if (BN_rand(bn.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) fail("BN_rand failed");
  } while (BN_is_zero(bn.get()));
  ASN1_INTEGER* serial = X509_get_serialNumber(cert);
  if (!BN_to_ASN1_INTEGER(bn.get(), serial)) fail("cannot set serial number");
}

// Fills in everything but extensions and signature, which the two builders add. A null issuer
// makes the certificate name itself as issuer, as a root does.
Certificate new_certificate(EVP_PKEY* subject_key, const std::string& subject_cn, X509_NAME* issuer,
                            time_t now, int days) {
  Certificate cert(X509_new());
  if (!cert) fail("X509_new failed");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1) fail("cannot set version");
  set_random_serial(cert.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0) != 1)
    fail("cannot set subject");
  if (X509_set_issuer_name(cert.get(), issuer ? issuer : name) != 1) fail("cannot set issuer");
  // Validity begins five minutes before now, so a peer whose clock runs slightly behind does not
  // reject a new certificate as not yet valid.
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, -5 * 60)) fail("cannot set not-before");
  if (!ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, days, 0)) fail("cannot set not-after");
  if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("cannot set public key");
  return cert;
}

// Returns the first common name as UTF-8, or an empty string if there is none or it cannot be
// converted. An empty result matches neither name the validity checks compare with, so such a
// certificate is rejected.
std::string common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Keeps a missing or undecodable extension (nullopt) apart from an explicit CA:FALSE. The callers
// compare with an exact value, so a certificate without the extension passes neither as root nor
// as leaf.
std::optional<bool> basic_constraints_ca(X509* cert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  if (!bc) return std::nullopt;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

// The numbers are bit positions in the X.509 KeyUsage string, and all of them must be set. A
// missing extension counts as failure here, although X.509 itself reads its absence as no
// restriction.
bool has_key_usages(X509* cert, std::initializer_list<int> bits) {
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
  if (!ku) return false;
  bool all = true;
  for (int b : bits) all = all && ASN1_BIT_STRING_get_bit(ku, b) == 1;
  ASN1_BIT_STRING_free(ku);
  return all;
}

bool has_server_auth(X509* cert) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
    found = found || OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_server_auth;
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

// Demands all three names, which may come in any order and among others: localhost as DNS name and
// the loopback address of both IPv4 and IPv6. A client may connect by any of them, and TLS checks
// the one it used.
bool has_localhost_names(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool dns = false, ip4 = false, ip6 = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const auto* s = n->d.dNSName;
      dns = dns || std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)) == "localhost";
    } else if (n->type == GEN_IPADD) {
      const auto* s = n->d.iPAddress;
      int len = ASN1_STRING_length(s);
      const unsigned char* p = ASN1_STRING_get0_data(s);
      // Addresses are stored as raw bytes, 4 for IPv4 and 16 for IPv6; testing the length first
      // also keeps memcmp inside the data.
      ip4 = ip4 || (len == 4 && std::memcmp(p, v4, 4) == 0);
      ip6 = ip6 || (len == 16 && std::memcmp(p, v6, 16) == 0);
    }
  }
  GENERAL_NAMES_free(names);
  return dns && ip4 && ip6;
}

const ASN1_OCTET_STRING* subject_key_id(X509* cert) { return X509_get0_subject_key_id(cert); }

// A file that does not exist is not an error for fs::remove, so callers may pass paths without
// checking; other failures are logged and the caller goes on.
void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::warning("删除文件失败 {}: {}", path.string(), ec.message());
}

// certutil's outcome as the platform layer reports it.
enum class RunOutcome { Ran, NotFound, Failed };
// Folds exceptions and the special exit code into one outcome, with the reason in error. Ran only
// says that the tool was executed; the caller still has to look at out.exit_code.
RunOutcome run_certutil(WindowsApi& windows, const std::vector<std::string>& args, WinProcessResult& out,
                        std::string& error) {
  try {
    out = windows.run_certutil(args, CERTUTIL_LIMIT);
  } catch (const std::system_error& e) {
    error = e.what();
    return e.code() == std::errc::no_such_file_or_directory ? RunOutcome::NotFound : RunOutcome::Failed;
  } catch (const std::exception& e) {
    error = e.what();
    return RunOutcome::Failed;
  }
  // The platform layer answers -1 when the tool could not be started at all.
  if (out.exit_code == -1) {
    error = out.output;
    return contains_icase(out.output, "not found") ? RunOutcome::NotFound : RunOutcome::Failed;
  }
  return RunOutcome::Ran;
}

}  // namespace

CertDirContext CertDirContext::current(bool packaged, std::string app_storage_name) {
  CertDirContext ctx;
  ctx.paths = PathContext::current();
  ctx.packaged = packaged;
  ctx.app_storage_name = std::move(app_storage_name);
  std::error_code ec;
  // If the working directory cannot be determined, cwd stays empty and the development directory
  // becomes the relative path "certs".
  ctx.cwd = fs::current_path(ec);
  return ctx;
}

// An explicit is_prod overrides ctx.packaged. With the storage name demo, Linux gives .demo/certs
// under the home directory, while a development run gives certs under the working directory. The
// directory is created if needed, and a failure to do so throws.
fs::path get_wss_cert_dir(const CertDirContext& ctx, std::optional<bool> is_prod) {
  fs::path dir;
  if (is_prod.value_or(ctx.packaged)) {
    switch (ctx.paths.os) {
      case Os::Windows: dir = local_app_data_dir(ctx.paths) / ctx.app_storage_name / "certs"; break;
      case Os::MacOS: dir = ctx.paths.home / "Library" / "Application Support" / ctx.app_storage_name / "certs"; break;
      case Os::Linux: dir = ctx.paths.home / ("." + ctx.app_storage_name) / "certs"; break;
    }
  } else {
    dir = ctx.cwd / "certs";
  }
  fs::create_directories(dir);
  return dir;
}

json WssPrepareResult::to_json() const {
  // Unset optionals become JSON null, so the object has the same keys in every case.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"ready", ready},
              {"restart_required", restart_required},
              {"error", opt(error)},
              {"root_thumbprint", opt(root_thumbprint)},
              {"cert_dir", opt(cert_dir)}};
}

// The suffix makes "Demo" into "Demo Local Root CA". root_is_valid compares the stored root with
// this name, so a changed display name leads to a new root and a new leaf.
CertAuthority::CertAuthority(std::string display_name, Os os, WindowsApi& windows, Clock& clock)
    : root_common_name_(std::move(display_name) + " Local Root CA"), os_(os), windows_(windows), clock_(clock) {}

PrivateKey CertAuthority::generate_private_key() {
  // OpenSSL's error queue is kept per thread and outlives the call that filled it; clearing it
  // first keeps an older failure from being mistaken for one of this operation.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) fail("cannot start RSA key generation");
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1) fail("cannot set RSA key size");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  // The set1 call copies the exponent, so e remains owned here and is freed on return.
  if (!e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    fail("cannot set RSA public exponent");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) fail("RSA key generation failed");
  return PrivateKey(key);
}

Certificate CertAuthority::_build_root_certificate(evp_pkey_st* root_key) const {
  ERR_clear_error();
  time_t now = std::chrono::system_clock::to_time_t(clock_.wall_now());
  Certificate cert = new_certificate(root_key, root_common_name_, nullptr, now, WSS_ROOT_VALIDITY_DAYS);
  X509V3_CTX ctx;
  // Issuer and subject are the same certificate. The "hash" identifier below is computed from the
  // subject's public key, which new_certificate has already set.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's length, so success is any positive value, not 1.
  if (X509_sign(cert.get(), root_key, EVP_sha256()) <= 0) fail("cannot sign the root certificate");
  return cert;
}

Certificate CertAuthority::_build_leaf_certificate(x509_st* root_cert, evp_pkey_st* root_key,
                                                   evp_pkey_st* leaf_key) const {
  ERR_clear_error();
  time_t now = std::chrono::system_clock::to_time_t(clock_.wall_now());
  Certificate cert =
      new_certificate(leaf_key, "localhost", X509_get_subject_name(root_cert), now, WSS_LEAF_VALIDITY_DAYS);
  X509V3_CTX ctx;
  // The issuer comes first, then the subject: the authority key identifier is taken from the root,
  // the subject key identifier from the leaf.
  X509V3_set_ctx(&ctx, root_cert, cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // "keyid:always" fails when the issuer has no key identifier, hence the test. leaf_is_valid
  // requires this link, so a leaf written without it would be regenerated on the next run.
  if (subject_key_id(root_cert)) add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), root_key, EVP_sha256()) <= 0) fail("cannot sign the server certificate");
  return cert;
}

void CertAuthority::_write_private_key(evp_pkey_st* key, const fs::path& path) {
  ERR_clear_error();
  Bio mem(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, which read_private_key relies on, as it supplies
  // no pass phrase.
  if (!mem || PEM_write_bio_PrivateKey_traditional(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot encode the private key");
  std::string pem = bio_text(mem.get());
  // Owner-only from the first byte: the root key can sign certificates the system trusts.
  write_private_file(path, pem);
}

std::string CertAuthority::certificate_pem(x509_st* cert) {
  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) fail("cannot encode the certificate");
  return bio_text(mem.get());
}

void CertAuthority::_write_certificate(x509_st* cert, const fs::path& path) {
  ERR_clear_error();
  std::string pem = certificate_pem(cert);
  write_file_atomically(path, pem);
}

// SHA-1 over the DER form, the fingerprint by which Windows identifies a certificate;
// root_is_trusted looks for it in certutil's listing.
std::string CertAuthority::thumbprint(x509_st* cert) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &der);
  if (n <= 0) fail("cannot encode the certificate");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return sha1_hex_upper(bytes);
}

// Returns null both for a missing file, silently, and for one that cannot be parsed, with a
// warning. The driver treats both as a reason to regenerate.
Certificate CertAuthority::read_certificate(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  ERR_clear_error();
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) {
    log::warning("读取证书失败 {}: {}", path.string(), net::openssl_error_text("not a PEM certificate"));
    return nullptr;
  }
  return Certificate(cert);
}

PrivateKey CertAuthority::read_private_key(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  ERR_clear_error();
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  // No pass phrase: an encrypted key must fail here rather than prompt on a terminal.
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
  if (!key) {
    log::warning("读取私钥失败 {}: {}", path.string(), net::openssl_error_text("not a PEM private key"));
    return nullptr;
  }
  return PrivateKey(key);
}

// With a margin of 30, a certificate with 20 days left counts as expiring; with 0, only one whose
// end has been reached. An end date that cannot be read counts as expiring too.
bool CertAuthority::is_expiring(x509_st* cert, int margin_days) const {
  time_t now = std::chrono::system_clock::to_time_t(clock_.wall_now());
  time_t limit = now + static_cast<time_t>(margin_days) * 86400;
  // X509_cmp_time: -1 when the time is at or before `limit`, 0 on error.
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

// Accepts null, which is what read_certificate gives for an absent file. Whatever is demanded here
// must also be written by _build_root_certificate; otherwise each run would discard the root and
// import another.
bool CertAuthority::root_is_valid(x509_st* root) const {
  if (!root) return false;
  if (common_name(root) != root_common_name_) return false;
  if (is_expiring(root, 0)) return false;
  if (basic_constraints_ca(root) != std::optional<bool>(true)) return false;
  if (!has_key_usages(root, {5, 6})) return false;  // keyCertSign, cRLSign
  return subject_key_id(root) != nullptr;
}

// Tests the leaf itself and its link to the given root. The renewal margin replaces it while it
// still has some days left, and the properties demanded must match those _build_leaf_certificate
// writes.
bool CertAuthority::leaf_is_valid(x509_st* leaf, x509_st* root) const {
  if (!leaf || !root) return false;
  if (common_name(leaf) != "localhost") return false;
  if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(root)) != 0) return false;
  if (is_expiring(leaf, WSS_LEAF_RENEWAL_DAYS)) return false;
  if (basic_constraints_ca(leaf) != std::optional<bool>(false)) return false;
  if (!has_key_usages(leaf, {0, 2})) return false;  // digitalSignature, keyEncipherment
  if (!has_server_auth(leaf)) return false;
  if (!has_localhost_names(leaf)) return false;
  // The issuer name alone cannot tell two roots apart, since a regenerated root bears the same
  // name. The key identifier changes with the key, so it exposes a leaf that belongs to an earlier
  // root.
  const ASN1_OCTET_STRING* root_ski = subject_key_id(root);
  const ASN1_OCTET_STRING* leaf_aki = X509_get0_authority_key_id(leaf);
  return root_ski && leaf_aki && ASN1_OCTET_STRING_cmp(root_ski, leaf_aki) == 0;
}

// Outside Windows nothing is queried and the answer is true. On Windows a failed query counts as
// not trusted, which makes the driver attempt an import.
bool CertAuthority::root_is_trusted(x509_st* root) {
  if (os_ != Os::Windows) return true;
  WinProcessResult r;
  std::string error;
  // "-user" selects the current user's store; import_root must name the same one, or the query
  // after an import would not find the certificate.
  switch (run_certutil(windows_, {"-user", "-store", "Root"}, r, error)) {
    case RunOutcome::NotFound:
      log::warning("未找到 certutil，无法检查 Windows 根证书信任状态");
      return false;
    case RunOutcome::Failed:
      log::warning("检查 Windows 根证书失败: {}", error);
      return false;
    case RunOutcome::Ran: break;
  }
  if (r.exit_code != 0) {
    log::warning("certutil 查询 Root 存储失败: {}", r.output);
    return false;
  }
  // Keeps only hex digits, so that a hash printed in groups such as "ab cd 12" becomes "abcd12".
  // Letters kept from neighbouring words do no harm, because the thumbprint is searched for as a
  // substring.
  std::string hex;
  hex.reserve(r.output.size());
  for (char c : to_lower(r.output))
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex.push_back(c);
  return hex.find(to_lower(thumbprint(root))) != std::string::npos;
}

// A certificate reported as already present counts as success. The driver does not rely on this
// answer alone but queries the store again.
bool CertAuthority::import_root(const fs::path& root_cert_path) {
  WinProcessResult r;
  std::string error;
  switch (run_certutil(windows_, {"-user", "-addstore", "-f", "Root", root_cert_path.string()}, r, error)) {
    case RunOutcome::NotFound:
      log::error("未找到 certutil，无法安装 Windows 根证书");
      return false;
    case RunOutcome::Failed:
      log::error("安装 Windows 根证书失败: {}", error);
      return false;
    case RunOutcome::Ran: break;
  }
  if (r.exit_code == 0) {
    log::info("✅ Root CA 已安装到 CurrentUser\\Root");
    return true;
  }
  if (contains_icase(r.output, "already exists")) {
    log::info("Root CA 已存在于 CurrentUser\\Root");
    return true;
  }
  log::error("安装 Root CA 失败，返回码: {}", r.exit_code);
  // The platform layer hands both streams back as one text.
  log::error("certutil stdout: {}", r.output);
  log::error("certutil stderr: {}", "");
  return false;
}

// Keeps the leaf files only if both root files exist and the leaf is readable and names an issuer
// other than itself. In the remaining cases whichever leaf files are present are deleted, and the
// driver builds new ones. Root files are not touched.
void CertAuthority::cleanup_legacy_layout(const fs::path& dir) {
  std::error_code ec;
  const fs::path leaf_cert = dir / WSS_LEAF_CERT_FILENAME;
  const fs::path leaf_key = dir / WSS_LEAF_KEY_FILENAME;
  if (fs::exists(dir / WSS_ROOT_CERT_FILENAME, ec) && fs::exists(dir / WSS_ROOT_KEY_FILENAME, ec)) {
    Certificate leaf = read_certificate(leaf_cert);
    if (leaf && X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(leaf.get())) != 0) return;
  }
  if (fs::exists(leaf_cert, ec) || fs::exists(leaf_key, ec)) {
    log::info("检测到旧版单自签 localhost 证书，删除后改用 Root CA 证书链");
    remove_file(leaf_cert);
    remove_file(leaf_key);
  }
}

WssPrepareResult CertAuthority::prepare_windows_wss_certificates(const CertDirContext& ctx,
                                                                 const std::string& frontend_mode) {
  WssPrepareResult result;
  if (os_ != Os::Windows) return result;
  // Trimming and lowering make " Remote " count as remote. In other modes the function returns
  // before touching the disk or the certificate store.
  const std::string mode = trim_lower(frontend_mode);
  if (mode != "remote") {
    log::info("前端模式为 {}，跳过 Windows wss 证书预备", mode);
    return result;
  }
  // OpenSSL is linked into the program, so the missing-library case cannot arise here.

  fs::path dir;
  try {
    // Passing true selects the per-user directory even when the program is not packaged.
    dir = get_wss_cert_dir(ctx, true);
  } catch (const std::exception& e) {
    log::error("创建证书目录失败: {}", e.what());
    result.ready = false;
    result.error = std::string("无法创建本地证书目录：") + e.what();
    return result;
  }
  result.cert_dir = dir.string();
  const fs::path root_cert_path = dir / WSS_ROOT_CERT_FILENAME;
  const fs::path root_key_path = dir / WSS_ROOT_KEY_FILENAME;
  const fs::path leaf_cert_path = dir / WSS_LEAF_CERT_FILENAME;
  const fs::path leaf_key_path = dir / WSS_LEAF_KEY_FILENAME;

  // Must run before a root is generated, because missing root files are one of the signs of the
  // old layout.
  cleanup_legacy_layout(dir);

  Certificate root = read_certificate(root_cert_path);
  PrivateKey root_key = read_private_key(root_key_path);
  bool root_replaced = false;
  // A valid root whose key is missing or unreadable is replaced too, since no new leaf could be
  // signed with it.
  if (!root_is_valid(root.get()) || !root_key) {
    log::info("Root CA 不存在或已失效，重新生成");
    // The leaf files go as well: their signature comes from the old root key and would not verify
    // against the new root.
    for (const auto& p : {root_cert_path, root_key_path, leaf_cert_path, leaf_key_path}) remove_file(p);
    try {
      root_key = new_private_key();
      root = _build_root_certificate(root_key.get());
      // The key is written before the certificate. If the second write fails, the next run finds
      // no root certificate and starts over.
      _write_private_key(root_key.get(), root_key_path);
      _write_certificate(root.get(), root_cert_path);
      root_replaced = true;
      log::info("✅ Root CA 已生成: {}", root_cert_path.string());
    } catch (const std::exception& e) {
      log::error("生成 Root CA 失败: {}", e.what());
      result.ready = false;
      result.error = std::string("生成本地 Root CA 失败：") + e.what();
      return result;
    }
  } else {
    log::info("复用现有 Root CA");
  }

  std::string thumb = thumbprint(root.get());
  result.root_thumbprint = thumb;

  if (!root_is_trusted(root.get())) {
    log::info("Root CA 尚未受信，开始导入 CurrentUser\\Root");
    if (!import_root(root_cert_path)) {
      result.ready = false;
      result.error = "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储";
      return result;
    }
    // Success is decided by finding the thumbprint in the store, not by the exit code of the
    // import.
    if (!root_is_trusted(root.get())) {
      result.ready = false;
      result.error = "Root CA 导入后仍未出现在 CurrentUser\\Root 中";
      return result;
    }
    result.restart_required = true;
  } else if (root_replaced) {
    result.restart_required = true;
  }
  log::info("Root CA 已受信，thumbprint={}", thumb);

  Certificate leaf = read_certificate(leaf_cert_path);
  PrivateKey leaf_key = read_private_key(leaf_key_path);
  // Renewing the leaf keeps the root, so the store needs no further import: trust in the root
  // extends to the new leaf.
  if (!leaf_is_valid(leaf.get(), root.get()) || !leaf_key) {
    log::info("Leaf 证书不存在或已失效，重新生成 localhost 服务器证书");
    remove_file(leaf_cert_path);
    remove_file(leaf_key_path);
    try {
      leaf_key = new_private_key();
      leaf = _build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
      _write_private_key(leaf_key.get(), leaf_key_path);
      _write_certificate(leaf.get(), leaf_cert_path);
      log::info("✅ localhost 服务器证书已生成: {}", leaf_cert_path.string());
    } catch (const std::exception& e) {
      log::error("生成 localhost 服务器证书失败: {}", e.what());
      // root_thumbprint and cert_dir are already filled in by now, so the caller receives them
      // together with the error.
      result.ready = false;
      result.error = std::string("生成 localhost 服务器证书失败：") + e.what();
      return result;
    }
  } else {
    log::info("复用现有 localhost 服务器证书");
  }
  return result;
}

}  // namespace orvalis

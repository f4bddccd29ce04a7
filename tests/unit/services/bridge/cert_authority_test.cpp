#include "services/bridge/cert_authority.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>

#include "core/log.h"
#include "core/strings.h"
#include "platform/simulated_cert_store.h"
#include "platform/simulated_windows_api.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto DAY = std::chrono::hours(24);

int ext_critical(X509* c, int nid) {
  int idx = X509_get_ext_by_NID(c, nid, -1);
  return idx < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(c, idx));
}

long seconds_between(const ASN1_TIME* t, time_t ref) {
  ASN1_TIME* r = ASN1_TIME_set(nullptr, ref);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, r, t);
  ASN1_TIME_free(r);
  return days * 86400L + secs;
}

bool verifies(X509* leaf, X509* root) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class CertAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win.set_certutil_handler([this](const std::vector<std::string>& a) { return store.handle(a); });
    dirs.paths.os = Os::Windows;
    dirs.paths.home = tmp.path() / "home";
    dirs.paths.localappdata = (tmp.path() / "local").string();
    dirs.app_storage_name = "Orvalis";
    dirs.cwd = tmp.path() / "cwd";
    testing::use_pooled_keys(ca);
  }
  fs::path dir() const { return tmp.path() / "local" / "Orvalis" / "certs"; }
  fs::path file(const char* name) const { return dir() / name; }
  std::string content(const char* name) const { return testing::read_file(file(name)); }
  int imports() const {
    int n = 0;
    for (auto& c : win.certutil_calls()) n += (c.size() > 1 && c[1] == "-addstore");
    return n;
  }
  Certificate root() const { return CertAuthority::read_certificate(file(WSS_ROOT_CERT_FILENAME)); }
  Certificate leaf() const { return CertAuthority::read_certificate(file(WSS_LEAF_CERT_FILENAME)); }

  testing::TempDir tmp;
  ManualClock clock;
  SimulatedCertStore store;
  SimulatedWindowsApi win{std::make_shared<SimulatedWindowsSystem>()};
  CertAuthority ca{"Orvalis", Os::Windows, win, clock};
  CertDirContext dirs;
};

TEST_F(CertAuthorityTest, CleanProfileGeneratesImportsAndAsksForRestart) {
  ca.set_key_source(nullptr);  // the authority's own generator, end to end
  log::Capture cap;
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready) << r.error.value_or("");
  EXPECT_TRUE(r.restart_required);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.cert_dir, dir().string());
  ASSERT_TRUE(r.root_thumbprint);
  EXPECT_EQ(*r.root_thumbprint, CertAuthority::thumbprint(root().get()));
  EXPECT_EQ(r.root_thumbprint->size(), 40u);
  EXPECT_EQ(*r.root_thumbprint, to_upper(*r.root_thumbprint));
  EXPECT_TRUE(store.contains(*r.root_thumbprint));
  EXPECT_EQ(imports(), 1);
  EXPECT_TRUE(verifies(leaf().get(), root().get()));
  for (const char* key : {WSS_ROOT_KEY_FILENAME, WSS_LEAF_KEY_FILENAME}) {
    struct stat st{};
    ASSERT_EQ(::stat(file(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << key;
    EXPECT_EQ(content(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << key;
    auto k = CertAuthority::read_private_key(file(key));
    ASSERT_TRUE(k) << key;
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048) << key;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(k.get(), "e", &e);
    EXPECT_EQ(BN_get_word(e), 65537u) << key;
    BN_free(e);
  }
  for (const char* line :
       {"Root CA 不存在或已失效，重新生成", "✅ Root CA 已生成: ", "Root CA 尚未受信，开始导入 CurrentUser\\Root",
        "✅ Root CA 已安装到 CurrentUser\\Root", "Root CA 已受信，thumbprint=",
        "Leaf 证书不存在或已失效，重新生成 localhost 服务器证书", "✅ localhost 服务器证书已生成: "})
    EXPECT_TRUE(cap.contains(line)) << line;
  // Keys never reach the log.
  EXPECT_FALSE(cap.contains("PRIVATE KEY"));
  std::string key_body = content(WSS_ROOT_KEY_FILENAME).substr(32, 40);
  EXPECT_FALSE(cap.contains(key_body));
  json j = r.to_json();
  EXPECT_EQ(j["ready"], true);
  EXPECT_TRUE(j["error"].is_null());
}

TEST_F(CertAuthorityTest, SecondStartReusesEverything) {
  ASSERT_TRUE(ca.prepare_windows_wss_certificates(dirs).ready);
  std::string root_pem = content(WSS_ROOT_CERT_FILENAME), leaf_pem = content(WSS_LEAF_CERT_FILENAME);
  log::Capture cap;
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.restart_required);
  EXPECT_EQ(imports(), 1);
  EXPECT_EQ(content(WSS_ROOT_CERT_FILENAME), root_pem);
  EXPECT_EQ(content(WSS_LEAF_CERT_FILENAME), leaf_pem);
  EXPECT_TRUE(cap.contains("复用现有 Root CA"));
  EXPECT_TRUE(cap.contains("复用现有 localhost 服务器证书"));
}

TEST_F(CertAuthorityTest, RootRemovedFromStoreIsImportedAgainAndLeafReused) {
  auto first = ca.prepare_windows_wss_certificates(dirs);
  std::string leaf_pem = content(WSS_LEAF_CERT_FILENAME);
  ASSERT_TRUE(store.remove(*first.root_thumbprint));
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.restart_required);
  EXPECT_EQ(r.root_thumbprint, first.root_thumbprint);
  EXPECT_EQ(imports(), 2);
  EXPECT_EQ(content(WSS_LEAF_CERT_FILENAME), leaf_pem);
}

TEST_F(CertAuthorityTest, RootKeyDeletedRegeneratesAllFour) {
  auto first = ca.prepare_windows_wss_certificates(dirs);
  std::string leaf_pem = content(WSS_LEAF_CERT_FILENAME);
  fs::remove(file(WSS_ROOT_KEY_FILENAME));
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.restart_required);
  EXPECT_NE(r.root_thumbprint, first.root_thumbprint);
  EXPECT_TRUE(store.contains(*r.root_thumbprint));
  EXPECT_EQ(imports(), 2);
  EXPECT_NE(content(WSS_LEAF_CERT_FILENAME), leaf_pem);
  EXPECT_TRUE(verifies(leaf().get(), root().get()));
}

TEST_F(CertAuthorityTest, RootReplacedWhileTrustedStillAsksForRestart) {
  // A root of another display name is replaced; the new one is already in the store.
  auto first = ca.prepare_windows_wss_certificates(dirs);
  CertAuthority renamed("Corvane", Os::Windows, win, clock);
  testing::use_pooled_keys(renamed);
  auto r1 = renamed.prepare_windows_wss_certificates(dirs);
  ASSERT_TRUE(r1.ready);
  EXPECT_NE(r1.root_thumbprint, first.root_thumbprint);
  EXPECT_TRUE(r1.restart_required);
}

TEST_F(CertAuthorityTest, LeafIsReissuedWithinTheRenewalMargin) {
  for (int days_left : {29, 31}) {
    testing::TempDir own;
    dirs.paths.localappdata = (own.path() / "local").string();
    ManualClock c;
    CertAuthority a("Orvalis", Os::Windows, win, c);
    testing::use_pooled_keys(a);
    auto first = a.prepare_windows_wss_certificates(dirs);
    fs::path leaf_path = own.path() / "local" / "Orvalis" / "certs" / WSS_LEAF_CERT_FILENAME;
    std::string before = testing::read_file(leaf_path);
    c.advance((WSS_LEAF_VALIDITY_DAYS - days_left) * DAY);
    log::Capture cap;
    auto r = a.prepare_windows_wss_certificates(dirs);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.root_thumbprint, first.root_thumbprint) << days_left;
    EXPECT_FALSE(r.restart_required);
    bool reissued = testing::read_file(leaf_path) != before;
    EXPECT_EQ(reissued, days_left == 29) << days_left;
    EXPECT_EQ(cap.contains("复用现有 localhost 服务器证书"), days_left == 31);
  }
}

TEST_F(CertAuthorityTest, ExpiredRootIsRegenerated) {
  auto first = ca.prepare_windows_wss_certificates(dirs);
  clock.advance((WSS_ROOT_VALIDITY_DAYS + 1) * DAY);
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_NE(r.root_thumbprint, first.root_thumbprint);
  EXPECT_TRUE(r.restart_required);
}

TEST_F(CertAuthorityTest, OldSelfSignedLeafIsDeletedAndReissued) {
  // Two older layouts: the leaf alone, and a self-signed leaf beside a root.
  for (bool with_root : {false, true}) {
    fs::remove_all(dir());
    if (with_root) ca.prepare_windows_wss_certificates(dirs);
    fs::create_directories(dir());
    auto key = testing::pooled_private_key();
    auto tmp_root_key = testing::pooled_private_key();
    auto tmp_root = ca._build_root_certificate(tmp_root_key.get());
    auto issued = ca._build_leaf_certificate(tmp_root.get(), tmp_root_key.get(), key.get());
    auto self_signed = ca._build_leaf_certificate(issued.get(), key.get(), key.get());
    ASSERT_EQ(X509_NAME_cmp(X509_get_issuer_name(self_signed.get()), X509_get_subject_name(self_signed.get())), 0);
    CertAuthority::_write_private_key(key.get(), file(WSS_LEAF_KEY_FILENAME));
    CertAuthority::_write_certificate(self_signed.get(), file(WSS_LEAF_CERT_FILENAME));
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs);
    EXPECT_TRUE(r.ready) << with_root;
    EXPECT_TRUE(cap.contains("检测到旧版单自签 localhost 证书，删除后改用 Root CA 证书链")) << with_root;
    EXPECT_TRUE(verifies(leaf().get(), root().get())) << with_root;
  }
}

TEST_F(CertAuthorityTest, UnreadableFilesCountAsMissing) {
  ca.prepare_windows_wss_certificates(dirs);
  std::ofstream(file(WSS_ROOT_CERT_FILENAME)) << "not a certificate";
  std::ofstream(file(WSS_LEAF_KEY_FILENAME)) << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  log::Capture cap;
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(cap.contains("[WARNING] 读取证书失败 " + file(WSS_ROOT_CERT_FILENAME).string() + ": "));
  EXPECT_TRUE(verifies(leaf().get(), root().get()));
}

TEST_F(CertAuthorityTest, AlreadyExistsCountsAsImported) {
  store.set_add_behaviour(SimulatedCertStore::AddBehaviour::AlreadyExists);
  log::Capture cap;
  auto r = ca.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.restart_required);
  EXPECT_TRUE(cap.contains("Root CA 已存在于 CurrentUser\\Root"));
}

TEST_F(CertAuthorityTest, ImportFailuresEndNotReady) {
  const std::string not_imported = "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储";
  const std::string not_visible = "Root CA 导入后仍未出现在 CurrentUser\\Root 中";
  struct Case {
    SimulatedCertStore::AddBehaviour add;
    std::string error;
    std::string line;
  } cases[] = {
      {SimulatedCertStore::AddBehaviour::UserCancelled, not_imported, "[ERROR] 安装 Root CA 失败，返回码: -2147023673"},
      {SimulatedCertStore::AddBehaviour::AccessDenied, not_imported, "certutil stdout: "},
      {SimulatedCertStore::AddBehaviour::ReportsButDrops, not_visible, "✅ Root CA 已安装到 CurrentUser\\Root"},
  };
  for (auto& c : cases) {
    SimulatedCertStore own;
    own.set_add_behaviour(c.add);
    win.set_certutil_handler([&own](const std::vector<std::string>& a) { return own.handle(a); });
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs);
    EXPECT_FALSE(r.ready) << c.line;
    EXPECT_FALSE(r.restart_required) << c.line;
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.root_thumbprint);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
}

TEST_F(CertAuthorityTest, MissingOrFailingCertutil) {
  {
    win.set_certutil_handler(nullptr);
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs);
    EXPECT_FALSE(r.ready);
    EXPECT_TRUE(cap.contains("未找到 certutil，无法检查 Windows 根证书信任状态"));
    EXPECT_TRUE(cap.contains("未找到 certutil，无法安装 Windows 根证书"));
  }
  {
    store.set_query_fails(true);
    win.set_certutil_handler([this](const std::vector<std::string>& a) { return store.handle(a); });
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.error, "Root CA 导入后仍未出现在 CurrentUser\\Root 中");
    EXPECT_TRUE(cap.contains("certutil 查询 Root 存储失败: "));
  }
  {
    win.set_certutil_handler([](const std::vector<std::string>&) -> WinProcessResult {
      throw std::runtime_error("process creation failed");
    });
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs);
    EXPECT_FALSE(r.ready);
    EXPECT_TRUE(cap.contains("检查 Windows 根证书失败: process creation failed"));
    EXPECT_TRUE(cap.contains("安装 Windows 根证书失败: process creation failed"));
  }
}

TEST_F(CertAuthorityTest, LocalModeAndOtherSystemsDoNothing) {
  {
    log::Capture cap;
    auto r = ca.prepare_windows_wss_certificates(dirs, " Local ");
    EXPECT_TRUE(r.ready);
    EXPECT_FALSE(r.restart_required);
    EXPECT_FALSE(r.cert_dir);
    EXPECT_TRUE(cap.contains("前端模式为 local，跳过 Windows wss 证书预备"));
  }
  CertAuthority mac("Orvalis", Os::MacOS, win, clock);
  auto r = mac.prepare_windows_wss_certificates(dirs);
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.root_thumbprint);
  EXPECT_TRUE(win.certutil_calls().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "local"));
}

TEST_F(CertAuthorityTest, CertificateProfiles) {
  auto root_key = testing::pooled_private_key();
  EXPECT_EQ(EVP_PKEY_get_bits(root_key.get()), 2048);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(root_key.get(), "e", &e);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  auto root_cert = ca._build_root_certificate(root_key.get());
  X509* r = root_cert.get();
  EXPECT_EQ(ca.root_common_name(), "Orvalis Local Root CA");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(r)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(r), X509_get_issuer_name(r)), 0);
  EXPECT_EQ(seconds_between(X509_get0_notBefore(r), now), -300);
  EXPECT_EQ(seconds_between(X509_get0_notAfter(r), now), WSS_ROOT_VALIDITY_DAYS * 86400L);
  EXPECT_EQ(ext_critical(r, NID_basic_constraints), 1);
  EXPECT_EQ(ext_critical(r, NID_key_usage), 1);
  EXPECT_EQ(ext_critical(r, NID_subject_key_identifier), 0);
  EXPECT_EQ(X509_get_key_usage(r), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_pathlen(r), -1);
  EXPECT_TRUE(X509_check_ca(r));
  EXPECT_EQ(X509_get_signature_nid(r), NID_sha256WithRSAEncryption);
  EXPECT_TRUE(ca.root_is_valid(r));

  auto leaf_key = testing::pooled_private_key();
  auto leaf_cert = ca._build_leaf_certificate(r, root_key.get(), leaf_key.get());
  X509* l = leaf_cert.get();
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(l), X509_get_subject_name(r)), 0);
  EXPECT_EQ(seconds_between(X509_get0_notBefore(l), now), -300);
  EXPECT_EQ(seconds_between(X509_get0_notAfter(l), now), WSS_LEAF_VALIDITY_DAYS * 86400L);
  EXPECT_EQ(ext_critical(l, NID_basic_constraints), 1);
  EXPECT_FALSE(X509_check_ca(l));
  EXPECT_EQ(ext_critical(l, NID_key_usage), 1);
  EXPECT_EQ(X509_get_key_usage(l), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(ext_critical(l, NID_ext_key_usage), 0);
  EXPECT_EQ(X509_get_extended_key_usage(l), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(ext_critical(l, NID_subject_alt_name), 0);
  EXPECT_EQ(ext_critical(l, NID_authority_key_identifier), 0);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(l), X509_get0_subject_key_id(r)), 0);
  EXPECT_EQ(X509_check_host(l, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(l, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(l, "::1", 0), 1);
  EXPECT_NE(X509_check_host(l, "evil.example", 0, 0, nullptr), 1);
  EXPECT_TRUE(verifies(l, r));
  EXPECT_TRUE(ca.leaf_is_valid(l, r));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get_serialNumber(l), X509_get_serialNumber(r)), 0);

  // A leaf against another root, and a root of another name, are not valid.
  auto other_key = testing::pooled_private_key();
  auto other_root = ca._build_root_certificate(other_key.get());
  EXPECT_FALSE(ca.leaf_is_valid(l, other_root.get()));
  CertAuthority renamed("Other", Os::Windows, win, clock);
  EXPECT_FALSE(renamed.root_is_valid(r));
  EXPECT_FALSE(ca.root_is_valid(l));
}

TEST(WssCertDir, LayoutPerSystem) {
  testing::TempDir tmp;
  CertDirContext ctx;
  ctx.paths.home = tmp.path() / "home";
  ctx.paths.localappdata = (tmp.path() / "lad").string();
  ctx.app_storage_name = "Orvalis";
  ctx.cwd = tmp.path() / "cwd";
  struct Case {
    Os os;
    std::optional<bool> is_prod;
    bool packaged;
    fs::path expected;
  } cases[] = {
      {Os::Windows, true, false, tmp.path() / "lad" / "Orvalis" / "certs"},
      {Os::MacOS, true, false, tmp.path() / "home" / "Library" / "Application Support" / "Orvalis" / "certs"},
      {Os::Linux, true, false, tmp.path() / "home" / ".Orvalis" / "certs"},
      {Os::Windows, false, true, tmp.path() / "cwd" / "certs"},
      {Os::Linux, std::nullopt, false, tmp.path() / "cwd" / "certs"},
      {Os::Linux, std::nullopt, true, tmp.path() / "home" / ".Orvalis" / "certs"},
  };
  for (auto& c : cases) {
    ctx.paths.os = c.os;
    ctx.packaged = c.packaged;
    auto dir = get_wss_cert_dir(ctx, c.is_prod);
    EXPECT_EQ(dir, c.expected);
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

TEST(SimulatedCertStoreTest, ListsThumbprintsLikeCertutil) {
  SimulatedCertStore store;
  auto r = store.handle({"-user", "-store", "Root"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("Cert Hash(sha1): "), std::string::npos);
  EXPECT_NE(r.output.find("CertUtil: -store command completed successfully."), std::string::npos);
  auto bad = store.handle({"-user", "-addstore", "-f", "Root", "/nonexistent/root.pem"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(store.handle({"-bogus"}).exit_code, 0);
}

}  // namespace
}  // namespace orvalis

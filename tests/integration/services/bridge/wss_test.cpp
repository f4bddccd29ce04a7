/*
 * Starts a real WSService on a port of its own choosing and connects a test client over ws or wss,
 * to check which certificates the service serves and when it refuses to start. The fixture keeps
 * its folders under a temporary directory and hands the service a scheme resolver and, where a
 * test wants it, a CertAuthority. A test first prepares or withholds certificate files, then calls
 * set_certificates and start, and only then connects, since the client needs the bound port.
 * Results are read from captured log lines, the files on disk and the messages the client
 * receives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/log.h"
#include "core/strings.h"
#include "platform/simulated_cert_store.h"
#include "platform/simulated_windows_api.h"
#include "services/bridge/cert_authority.h"
#include "services/bridge/ws_service.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WsTestClient;
using testing::WsTestClientOptions;

class WssTest : public ::testing::Test {
 protected:
  // Only the mode "local" resolves to ws and anything else to wss, so a test that never calls
  // set_frontend_mode runs over TLS.
  void SetUp() override {
    dirs.paths.os = Os::Linux;
    dirs.paths.home = tmp.path() / "home";
    dirs.paths.localappdata = (tmp.path() / "local").string();
    dirs.app_storage_name = "Orvalis";
    dirs.cwd = tmp.path() / "cwd";
    svc.set_scheme_resolver([](const std::string& mode) {
      return trim_lower(mode) == "local" ? std::string("ws") : std::string("wss");
    });
  }
  void TearDown() override { svc.stop(); }

  // A root written to root.pem and its leaf pair in the development certificate folder.
  void issue_pair() {
    // The root signs the leaf and its key is then dropped, never written. root.pem lies outside
    // the certificate folder, so only the client is pointed at it.
    auto root_key = CertAuthority::generate_private_key();
    auto root = ca._build_root_certificate(root_key.get());
    CertAuthority::_write_certificate(root.get(), tmp.path() / "root.pem");
    auto leaf_key = CertAuthority::generate_private_key();
    auto leaf = ca._build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
    fs::path dir = get_wss_cert_dir(dirs, false);
    CertAuthority::_write_private_key(leaf_key.get(), dir / WSS_LEAF_KEY_FILENAME);
    CertAuthority::_write_certificate(leaf.get(), dir / WSS_LEAF_CERT_FILENAME);
  }

  // The dialled address and the name checked against the certificate are separate, so a test can
  // dial ::1 yet verify "localhost". The port is read from the service at call time, so start must
  // have succeeded first.
  std::unique_ptr<WsTestClient> connect(const std::string& address, const std::string& name, const fs::path& ca_file,
                                        std::string* error, const fs::path& pinned = {}) {
    WsTestClientOptions o;
    o.address = address;
    o.port = static_cast<uint16_t>(svc.bound_port());
    o.tls = true;
    o.ca_file = ca_file.string();
    o.verify_name = name;
    o.pinned_cert_file = pinned.string();
    return WsTestClient::connect(o, error);
  }

  // Members are destroyed in reverse order: the service goes before the authority, the simulated
  // Windows API and the folder it was working with. ca takes win in its initializer, so win has to
  // stay declared above it.
  testing::TempDir tmp;
  SimulatedWindowsApi win{std::make_shared<SimulatedWindowsSystem>()};
  CertAuthority ca{"Orvalis", Os::Linux, win, system_clock()};
  CertDirContext dirs;
  WSService svc{0};
};

TEST_F(WssTest, ClientTrustingOnlyTheRootVerifiesEveryLocalName) {
  issue_pair();
  svc.set_certificates(Os::Linux, dirs, &ca);
  log::Capture cap;
  ASSERT_TRUE(svc.start());
  EXPECT_TRUE(cap.contains("使用 wss:// 协议（远端 https 前端）"));
  EXPECT_TRUE(cap.contains("🚀 WebSocket 服务器已启动: wss://localhost:" + std::to_string(svc.bound_port())));
  EXPECT_FALSE(cap.contains("临时"));
  // Both loopback families are dialled, and each is checked against its literal address as well as
  // against "localhost".
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {{"127.0.0.1", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::1", "localhost"}};
  for (auto& c : cases) {
    std::string error;
    auto client = connect(c.address, c.name, tmp.path() / "root.pem", &error);
    ASSERT_TRUE(client) << c.address << " " << c.name << ": " << error;
    // The client may finish its handshake before the service has counted it, and a broadcast sent
    // in that gap could miss it.
    ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == 1; }));
    svc.broadcast("status_update", {{"via", c.name}});
    auto m = client->read();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(json::parse(*m)["data"]["via"], c.name);
    client->close();
    // Waiting for zero makes the next round's wait for one mean the new client, not the one just
    // closed.
    ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == 0; }));
  }
  std::string error;
  // The root is the right one here, so the name alone makes the connection fail.
  EXPECT_FALSE(connect("127.0.0.1", "evil.example", tmp.path() / "root.pem", &error));
  // Another root does not vouch for this leaf.
  auto other_key = CertAuthority::generate_private_key();
  auto other = ca._build_root_certificate(other_key.get());
  CertAuthority::_write_certificate(other.get(), tmp.path() / "other.pem");
  EXPECT_FALSE(connect("127.0.0.1", "localhost", tmp.path() / "other.pem", &error));
}

TEST_F(WssTest, DevelopmentWithoutLeafFilesServesAThrowAwayPair) {
  svc.set_certificates(Os::Linux, dirs, &ca);
  log::Capture cap;
  // Two RSA keys are made first; on a loaded test machine that may outlast the 2 s start wait.
  svc.start();
  // The result of start is ignored above and the running state polled instead, with room for slow
  // key generation.
  ASSERT_TRUE(testing::wait_until([&] { return svc.is_running(); }, 30s));
  EXPECT_TRUE(cap.contains("开发/非 Windows 模式下缺少 localhost 证书，生成临时自签证书"));
  fs::path dir = dirs.cwd / "certs";
  EXPECT_TRUE(cap.contains("✅ 临时 localhost 证书已生成: " + (dir / WSS_LEAF_CERT_FILENAME).string()));
  EXPECT_TRUE(fs::exists(dir / WSS_LEAF_CERT_FILENAME));
  // Only the leaf pair is kept; neither the root certificate nor its key may be left on disk.
  EXPECT_FALSE(fs::exists(dir / WSS_ROOT_CERT_FILENAME));
  EXPECT_FALSE(fs::exists(dir / WSS_ROOT_KEY_FILENAME));
  struct stat st{};
  ASSERT_EQ(::stat((dir / WSS_LEAF_KEY_FILENAME).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(cap.contains("PRIVATE KEY"));

  std::string error;
  // Its issuer is gone; a client can only pin the leaf itself.
  auto client = connect("127.0.0.1", "localhost", {}, &error, dir / WSS_LEAF_CERT_FILENAME);
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == 1; }));
  svc.broadcast("transcript_update", {{"text", "ok"}});
  auto m = client->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(*m)["type"], "transcript_update");

  // The next start uses the files as they are.
  svc.stop();
  // Read before the restart, because a newly generated pair would have another key and so other
  // bytes.
  std::string pem = testing::read_file(dir / WSS_LEAF_CERT_FILENAME);
  log::Capture again;
  ASSERT_TRUE(svc.start());
  EXPECT_FALSE(again.contains("生成临时自签证书"));
  EXPECT_EQ(testing::read_file(dir / WSS_LEAF_CERT_FILENAME), pem);
}

// A burst queues behind the first write and leaves in gathered socket writes; each event is
// still a message of its own, in order, and the last arrives without anything sent after it.
TEST_F(WssTest, BurstArrivesAsOneMessagePerEventInOrderOverBothSchemes) {
  issue_pair();
  svc.set_certificates(Os::Linux, dirs, &ca);
  // 100 << 10 is 102400 bytes of padding.
  const std::string big(100u << 10, 'x');  // more than a gathered write holds
  std::vector<std::pair<std::string, json>> burst;
  // i % 97 == 5 holds for 5, 102, 199 and 296, so four big events sit among small ones whose
  // padding runs from 0 to 6 bytes. The last big one has three small events behind it, which must
  // still arrive after it.
  for (int i = 0; i < 300; ++i) burst.push_back({"seq", {{"i", i}, {"pad", i % 97 == 5 ? big : std::string(i % 7, 'p')}}});
  for (const char* mode : {"local", "remote"}) {
    SCOPED_TRACE(mode);
    const bool tls = std::string(mode) == "remote";
    // The mode is set while the service is stopped, and start then picks ws or wss by it. The stop
    // at the end of the loop lets the same service start again under the other scheme.
    svc.set_frontend_mode(mode);
    ASSERT_TRUE(svc.start());
    WsTestClientOptions o;
    o.port = static_cast<uint16_t>(svc.bound_port());
    o.tls = tls;
    o.ca_file = (tmp.path() / "root.pem").string();
    std::string error;
    auto client = WsTestClient::connect(o, &error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == 1; }));
    // The second round uses the same connection, so it also shows that sending resumes once the
    // first burst has drained.
    for (int round = 0; round < 2; ++round) {
      svc.broadcast_many(burst);
      for (int i = 0; i < static_cast<int>(burst.size()); ++i) {
        auto m = client->read();
        ASSERT_TRUE(m) << "round " << round << " event " << i;
        auto e = json::parse(*m);
        ASSERT_EQ(e["type"], "seq");
        ASSERT_EQ(e["data"]["i"], i);
        ASSERT_EQ(e["data"]["pad"], burst[i].second["pad"]) << i;
      }
    }
    client->close();
    svc.stop();
  }
}

TEST_F(WssTest, WindowsRemoteNeedsPreparedCertificates) {
  SimulatedCertStore store;
  win.set_certutil_handler([&](const std::vector<std::string>& a) { return store.handle(a); });
  dirs.paths.os = Os::Windows;
  CertAuthority windows_ca("Orvalis", Os::Windows, win, system_clock());
  svc.set_certificates(Os::Windows, dirs, &windows_ca);
  {
    // No certificates exist yet. Unlike the Linux case, Windows must refuse to start and not make
    // a temporary pair, which the last check confirms by the missing log word.
    log::Capture cap;
    EXPECT_FALSE(svc.start());
    EXPECT_TRUE(cap.contains("[ERROR] Windows 远端前端缺少 localhost 服务器证书，请先完成证书预备流程"));
    EXPECT_TRUE(cap.contains("❌ WebSocket 服务器启动失败: 当前前端配置要求本地 wss 证书链，但 TLS 上下文创建失败"));
    EXPECT_FALSE(cap.contains("临时"));
  }
  auto prepared = windows_ca.prepare_windows_wss_certificates(dirs);
  ASSERT_TRUE(prepared.ready);
  // The same service object starts after its earlier failure, so a refused start must leave
  // nothing behind that blocks the next one.
  ASSERT_TRUE(svc.start());
  std::string error;
  auto client = connect("127.0.0.1", "localhost", fs::path(*prepared.cert_dir) / WSS_ROOT_CERT_FILENAME, &error);
  EXPECT_TRUE(client) << error;
}

TEST_F(WssTest, UnloadableLeafFailsTheStart) {
  fs::path dir = get_wss_cert_dir(dirs, false);
  // Both files exist, so the case of missing files does not apply. Contents that cannot be loaded
  // must fail the start and not be replaced by a generated pair.
  std::ofstream(dir / WSS_LEAF_CERT_FILENAME) << "garbage";
  std::ofstream(dir / WSS_LEAF_KEY_FILENAME) << "garbage";
  svc.set_certificates(Os::Linux, dirs, &ca);
  log::Capture cap;
  EXPECT_FALSE(svc.start());
  EXPECT_TRUE(cap.contains("[ERROR] 加载 SSL 证书失败: "));
}

TEST_F(WssTest, WssWithoutCertificateSettingsFails) {
  // set_certificates is never called, while the resolver still asks for wss.
  log::Capture cap;
  EXPECT_FALSE(svc.start());
  EXPECT_TRUE(cap.contains("当前前端配置要求本地 wss 证书链，但 TLS 上下文创建失败"));
}

}  // namespace
}  // namespace orvalis

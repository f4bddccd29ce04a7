// The WebSocket client over plain TCP and TLS against the local recognition peer.
#include "net/ws_client.h"

#include <gtest/gtest.h>

#include "peers/recognition_peer.h"
#include "services/audio/recognition_protocol.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Connects, sends the configuration request and reads its answer.
ParsedResponse exchange(const std::string& url, const WsClientOptions& o) {
  auto ws = WsClient::connect(url, _build_auth_headers("key"), o);
  EXPECT_TRUE(ws->is_open());
  ws->send_binary(_build_full_request(1, build_user_uid(1)));
  // An absent message fails the check below, yet the return still parses an empty string instead
  // of dereferencing nothing, so the caller gets a ParsedResponse to compare in either case.
  auto m = ws->receive(5s);
  EXPECT_TRUE(m && m->binary);
  ws->close();
  EXPECT_FALSE(ws->is_open());
  return _parse_response(m ? m->data : std::string());
}

TEST(WsClient, ParsesAddresses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target;
  } cases[] = {{"wss://example.com/api/v3/sauc/bigmodel", true, "example.com", "443", "/api/v3/sauc/bigmodel"},
               {"ws://127.0.0.1:8123", false, "127.0.0.1", "8123", "/"},
               {"WS://[::1]:9000/x?y=1", false, "::1", "9000", "/x?y=1"},
               {"ws://host?q", false, "host", "80", "/?q"}};
  for (auto& c : cases) {
    const WsUrl u = parse_ws_url(c.url);
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
  EXPECT_THROW(parse_ws_url("http://example.com"), WsError);
}

TEST(WsClient, PlainExchangeAndRefusedUpgrade) {
  testing::RecognitionPeer peer("key");
  EXPECT_EQ(exchange(peer.url(), {}).code, 0);
  EXPECT_TRUE(peer.errors().empty());

  testing::PeerScript refuse;
  refuse.mode = testing::PeerScript::Mode::RefuseUpgrade;
  refuse.upgrade_status = 403;
  peer.set_script(refuse);
  try {
    WsClient::connect(peer.url(), _build_auth_headers("key"));
    // FAIL returns from the test body, so a connection that succeeds here also skips the wrong-key
    // part below.
    FAIL();
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind(), WsErrorKind::Handshake);
    EXPECT_EQ(e.http_status(), 403);
  }
  // Wrong key: the peer answers 401.
  try {
    // The script with status 403 is still set, so expecting 401 also requires the peer to judge
    // the key before it applies the script.
    WsClient::connect(peer.url(), _build_auth_headers("other"));
    FAIL();
  } catch (const WsError& e) {
    EXPECT_EQ(e.http_status(), 401);
  }
}

TEST(WsClient, ClosedConnectionRaisesAfterTheLastMessage) {
  testing::RecognitionPeer peer("key");
  testing::PeerScript s;
  s.mode = testing::PeerScript::Mode::RefuseRequest;
  peer.set_script(s);
  auto ws = WsClient::connect(peer.url(), _build_auth_headers("key"));
  ws->send_binary(_build_full_request(1, build_user_uid(std::nullopt)));
  auto m = ws->receive(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(_parse_response(m->data).code, 45000001);
  try {
    // The end of the connection may be seen later than the last message, so up to 100 receives of
    // 100ms, about 10 seconds in all, are allowed before the test fails.
    for (int i = 0; i < 100; ++i) ws->receive(100ms);
    FAIL();
  } catch (const WsError& e) {
    // The same ending can show up as an orderly close or as a reset, so both kinds pass.
    EXPECT_TRUE(e.kind() == WsErrorKind::Closed || e.kind() == WsErrorKind::ConnectionReset) << e.what();
  }
  EXPECT_THROW(ws->send_binary("x"), WsError);
}

TEST(WsClient, NothingListeningIsAConnectError) {
  try {
    WsClientOptions quick;
    quick.connect_timeout = std::chrono::milliseconds(2000);
    WsClient::connect("ws://127.0.0.1:1/", {}, quick);
    FAIL();
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind(), WsErrorKind::Connect);
  }
}

TEST(WsClient, TlsVerifiesTheCertificateAndTheHostName) {
  testing::TempDir dir;
  // The certificate names only localhost, which the host name check further down relies on.
  const auto certs = testing::make_test_certificates(dir.path(), {"localhost"});
  testing::RecognitionPeer peer("key", testing::PeerTls{certs.server_cert.string(), certs.server_key.string()});
  WsClientOptions trusted;
  trusted.extra_ca_file = certs.ca_cert.string();
  EXPECT_EQ(exchange(peer.url(), trusted).code, 0);

  // Only the system trust store: the test authority is unknown.
  try {
    WsClient::connect(peer.url(), _build_auth_headers("key"), {});
    FAIL();
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind(), WsErrorKind::Connect);
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  // Trusted authority, but the certificate names another host.
  try {
    // The options are the ones that worked above, so the host name is the only thing left to
    // refuse.
    WsClient::connect(peer.url_with_host("127.0.0.1"), _build_auth_headers("key"), trusted);
    FAIL();
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind(), WsErrorKind::Connect);
  }
  // Just the successful exchange counts as a connection; the two attempts refused by the client
  // never became one at the peer.
  EXPECT_EQ(peer.connections().size(), 1u);
}

}  // namespace
}  // namespace orvalis

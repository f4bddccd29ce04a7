/*
 * Produces the JavaScript that gives a page its bridge, and the small pieces of the protocol
 * around it. The template's call() packs name, arguments and secret into one message, passes it to
 * the transport and turns the reply into a resolved or rejected Promise. On the host side the
 * secret is checked against the parsed message, and the reply text is built in the shape call()
 * reads.
 */
#include "host/bridge_script.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/encoding.h"
#include "core/json.h"

namespace orvalis::host {

namespace {

// The secret lives in this closure only: no function the page can reach has it in its text.
constexpr const char* kBridgeTemplate = R"JS((function () {
  'use strict';
  var origins = __ORIGINS__;
  if (origins.length && origins.indexOf(location.origin) < 0) return;
  var post = __TRANSPORT__;
  var secret = __SECRET__;
  var stringify = JSON.stringify, parse = JSON.parse;
  function call(name, args) {
    var message;
    try {
      message = stringify({ name: name, args: args || [], secret: secret });
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.resolve(post(message)).then(function (reply) {
      var answer = typeof reply === 'string' ? parse(reply) : reply;
      if (answer && answer.ok) return answer.value === undefined ? null : answer.value;
      var record = (answer && answer.error) || {};
      var err = new Error(record.message === undefined ? 'unknown error' : String(record.message));
      if (record.name !== undefined) err.name = String(record.name);
      if (record.stack !== undefined) {
        try {
          Object.defineProperty(err, 'stack', { value: String(record.stack), writable: true, configurable: true });
        } catch (ignored) {
          err.stack = String(record.stack);
        }
      }
      throw err;
    });
  }
  var api = {};
  function add(name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  }
  __NAMES__.forEach(add);
  var bridge = { api: api, ready: false, _call: call, _add: add };
  Object.defineProperty(window, 'orvalis', { value: bridge, writable: false, configurable: false });
  function announce() {
    if (bridge.ready) return;
    bridge.ready = true;
    window.dispatchEvent(new Event('orvalisready'));
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', announce, { once: true });
  } else {
    announce();
  }
})();
)JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // Searching resumes behind the inserted text, so a replacement that contains its own marker
  // cannot loop for ever.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

std::string build_bridge_script(const std::vector<std::string>& names, const std::string& transport,
                                const std::string& secret, const std::vector<std::string>& origins) {
  std::string s = kBridgeTemplate;
  // JSON text doubles as a JavaScript literal, so quotes and backslashes in these values stay
  // inside their strings. The transport is code and goes in as it is; __NAMES__ is replaced after
  // it and so must not occur in it.
  replace_all(s, "__ORIGINS__", json(origins).dump());
  replace_all(s, "__SECRET__", json(secret).dump());
  replace_all(s, "__TRANSPORT__", transport);
  replace_all(s, "__NAMES__", json(names).dump());
  return s;
}

std::string new_bridge_secret() {
  unsigned char bytes[16];
  // Any result but 1 means the buffer was not filled, so no secret is made from it. The 16 bytes
  // become 32 hex digits.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge secret");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool bridge_secret_matches(const json& message, const std::string& secret) {
  // A window whose secret is empty accepts no message at all.
  if (secret.empty() || !message.is_object()) return false;
  auto it = message.find("secret");
  if (it == message.end() || !it->is_string()) return false;
  const auto& given = it->get_ref<const std::string&>();
  // The sizes must agree first, because CRYPTO_memcmp reads secret.size() bytes from both sides.
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string build_add_function_script(const std::string& name) {
  // The leading test makes this a no-op on a document where the bridge was not defined, such as
  // one of a refused origin.
  return "window.orvalis && window.orvalis._add(" + json(name).dump() + ");";
}

std::string encode_answer_text(bool ok, const std::string& value_or_error_json) {
  // The second argument is spliced in unescaped and must itself be valid JSON: true with 3 gives
  // {"ok":true,"value":3}.
  return std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + value_or_error_json + "}";
}

}  // namespace orvalis::host

#include "host/bridge_script.h"

#include "core/json.h"

namespace orvalis::host {

namespace {

constexpr const char* kBridgeTemplate = R"JS((function () {
  'use strict';
  var post = __TRANSPORT__;
  function call(name, args) {
    var message;
    try {
      message = JSON.stringify({ name: name, args: args || [] });
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.resolve(post(message)).then(function (reply) {
      var answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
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
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

std::string build_bridge_script(const std::vector<std::string>& names, const std::string& transport) {
  std::string s = kBridgeTemplate;
  replace_all(s, "__TRANSPORT__", transport);
  replace_all(s, "__NAMES__", json(names).dump());
  return s;
}

std::string build_add_function_script(const std::string& name) {
  return "window.orvalis && window.orvalis._add(" + json(name).dump() + ");";
}

std::string encode_answer_text(bool ok, const std::string& value_or_error_json) {
  return std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + value_or_error_json + "}";
}

}  // namespace orvalis::host

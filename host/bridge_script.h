#pragma once
// The page side of the bridge: the document-start script that defines window.orvalis.api.
#include <string>
#include <vector>

#include "core/json.h"

namespace orvalis::host {

// `transport` is a JavaScript function expression taking the message text
// ({"name":..., "args":[...], "secret":...}) and returning a Promise of the answer text
// ({"ok":true,"value":...} or {"ok":false,"error":{message,name,stack}}).
//
// What a page gets: window.orvalis.api.<name>(...args) -> Promise (resolves with the value, rejects
// with an Error carrying the record's message/name/stack); window.orvalis.ready; and one
// `orvalisready` event on window, fired at DOMContentLoaded, i.e. after every script of the
// document had the chance to listen. A page that may run later checks window.orvalis first.
//
// Every message carries `secret`, which only this script holds: the host answers a message only
// when it matches, so frames the script was not injected into (iframes of any origin) get nothing.
// With `origins` non-empty the script defines nothing on a document of another origin.
std::string build_bridge_script(const std::vector<std::string>& names, const std::string& transport,
                                const std::string& secret = {}, const std::vector<std::string>& origins = {});

// A fresh random secret for one window's bridge.
std::string new_bridge_secret();
// Whether a parsed bridge message carries the window's secret (compared in constant time).
bool bridge_secret_matches(const json& message, const std::string& secret);

// Adds one function to the api of an already loaded page.
std::string build_add_function_script(const std::string& name);

// The answer text the bridge script expects.
std::string encode_answer_text(bool ok, const std::string& value_or_error_json);

}  // namespace orvalis::host

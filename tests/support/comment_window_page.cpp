/*
 * Runs one script inside a comment window's page and returns what it reads from the DOM as JSON.
 */
#include "support/comment_window_page.h"

namespace orvalis::testing {

json comment_window_view(host::WebviewHost& host, const host::WindowId& window) {
  // Rows are read as textContent, which hides markup, so the count of b elements shows separately
  // whether the list holds bold markup.
  auto r = host.evaluate_js_sync(
      window,
      "(function(){var l=document.getElementById('list');if(!l||typeof addDanmakuBatch!=='function')return null;"
      "var rows=Array.prototype.filter.call(l.children,function(d){return d.className==='item';});"
      "return {status:document.querySelector('#status .text').textContent,"
      "connected:document.getElementById('status').className==='connected',"
      "platform:document.querySelector('#status .platform').textContent,"
      "bold:l.getElementsByTagName('b').length,"
      "rows:rows.map(function(d){return [d.children[0].textContent,d.children[1].textContent];})};})()",
      seconds_d(3.0));
  return r.ok() ? r.value : json(nullptr);
}

}  // namespace orvalis::testing

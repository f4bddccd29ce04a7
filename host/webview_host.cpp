/*
 * Implements the platform-neutral half of a webview host: window listeners, functions exposed to
 * pages, page-call dispatch, and blocking forms built on the asynchronous calls a concrete host
 * supplies. A page call goes through dispatch_page_call to the current dispatcher; the one defined
 * here looks up the handler, runs it on a background thread and returns the result through
 * answer_call. core_mu_ guards the registries, and listeners, page-call handlers and dispatchers
 * run only after it is released. The blocking forms start an asynchronous operation and wait on a
 * shared Awaited up to a limit, so they avoid waiting on the UI thread.
 */
#include "host/webview_host.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/awaited.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "host/call_runner.h"
#include "net/url.h"

namespace orvalis::host {

// --- ExposedObject -----------------------------------------------------------------------------

ExposedObject& ExposedObject::def(std::string name, Handler handler) {
  std::lock_guard lk(mu_);
  // A second def with the same name replaces the earlier handler.
  handlers_[std::move(name)] = std::move(handler);
  return *this;
}

// Hands out a copy made under the lock, so the caller can run the handler unlocked while another
// thread redefines that name.
std::optional<ExposedObject::Handler> ExposedObject::find(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

bool ExposedObject::has(const std::string& name) const {
  std::lock_guard lk(mu_);
  return handlers_.count(name) != 0;
}

std::vector<std::string> ExposedObject::names() const {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, v] : handlers_) out.push_back(k);
  }
  // Sorting makes the result independent of the container's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

size_t ExposedObject::size() const {
  std::lock_guard lk(mu_);
  return handlers_.size();
}

CallAnswer CallAnswer::failure(std::string message, std::string name, std::string stack) {
  return CallAnswer{false, nullptr, json{{"message", std::move(message)}, {"name", std::move(name)}, {"stack", std::move(stack)}}};
}

const char* window_event_name(WindowEvent e) {
  switch (e) {
    case WindowEvent::Loaded: return "loaded";
    case WindowEvent::Shown: return "shown";
    case WindowEvent::Minimized: return "minimized";
    case WindowEvent::Restored: return "restored";
    case WindowEvent::Closed: return "closed";
  }
  // Reached only by a value outside the listed cases; emit builds a thread name from the result,
  // so it still needs a string.
  return "?";
}

// --- WebviewHost -------------------------------------------------------------------------------

WebviewHost::WebviewHost() : dispatcher_(std::make_shared<HostOwnDispatcher>()) {}

bool WebviewHost::has_window(const WindowId& id) const {
  for (auto& w : list_windows())
    if (w.id == id) return true;
  return false;
}

WindowId WebviewHost::new_window_id() {
  // One counter serves every host in the process, and the atomic increment gives concurrent
  // callers different numbers without taking core_mu_. The first id is "w1-" plus eight characters
  // of a UUID.
  static std::atomic<std::uint64_t> seq{0};
  return fmt::format("w{}-{}", ++seq, uuid4().substr(0, 8));
}

std::string WebviewHost::new_call_id() {
  std::lock_guard lk(core_mu_);
  return fmt::format("c{}", next_call_++);
}

WebviewHost::ListenerId WebviewHost::add_listener(const WindowId& id, WindowEvent event, std::function<void()> fn) {
  std::lock_guard lk(core_mu_);
  // Listeners and closing handlers draw ids from the same counter and live in the same map, so
  // remove_listener works for both. Ids grow with registration, which emit relies on for its
  // order.
  auto lid = next_listener_++;
  listeners_[lid] = Listener{id, event, std::move(fn), nullptr};
  return lid;
}

WebviewHost::ListenerId WebviewHost::add_closing_handler(const WindowId& id, std::function<bool()> fn) {
  std::lock_guard lk(core_mu_);
  auto lid = next_listener_++;
  // An empty event marks a closing handler: it compares unequal to every WindowEvent, so emit
  // skips it, while ask_closing picks exactly these entries.
  listeners_[lid] = Listener{id, std::nullopt, nullptr, std::move(fn)};
  return lid;
}

void WebviewHost::remove_listener(ListenerId listener) {
  std::lock_guard lk(core_mu_);
  listeners_.erase(listener);
}

// Copies the matching functions under the lock, then starts each on its own background thread
// without waiting. Listeners can therefore overlap, and one already copied still runs if
// remove_listener is called meanwhile.
void WebviewHost::emit(const WindowId& id, WindowEvent event) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> fns;
  {
    std::lock_guard lk(core_mu_);
    for (auto& [lid, l] : listeners_)
      if (l.window == id && l.event == event) fns.emplace_back(lid, l.fn);
  }
  // Registration order, so a window's listeners start in the order they were added.
  std::sort(fns.begin(), fns.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [lid, fn] : fns) spawn_background(std::string("WindowEvent-") + window_event_name(event), fn);
}

// Runs the closing handlers one after another on the calling thread. All are asked even after a
// refusal, and one that throws is logged and leaves the verdict unchanged: answers of true, false
// and an exception give false, while no handlers at all give true.
bool WebviewHost::ask_closing(const WindowId& id) {
  std::vector<std::function<bool()>> fns;
  {
    std::lock_guard lk(core_mu_);
    for (auto& [lid, l] : listeners_)
      if (l.window == id && !l.event) fns.push_back(l.closing);
  }
  bool allow = true;
  for (auto& fn : fns) {
    try {
      if (!fn()) allow = false;
    } catch (const std::exception& e) {
      log::error("窗口关闭处理失败 window={}: {}", id, e.what());
    } catch (...) {
      log::error("窗口关闭处理失败 window={}: 未知错误", id);
    }
  }
  return allow;
}

void WebviewHost::register_exposed(const WindowId& id, std::shared_ptr<ExposedObject> object) {
  // A null object is ignored and leaves any earlier registration in place.
  if (!object) return;
  std::lock_guard lk(core_mu_);
  objects_[id] = std::move(object);
}

void WebviewHost::add_window_function(const WindowId& id, const std::string& name, ExposedObject::Handler handler) {
  std::lock_guard lk(core_mu_);
  auto& fns = functions_[id];
  if (!fns) fns = std::make_shared<ExposedObject>();
  // def takes the object's own mutex while core_mu_ is held. Keep that order: code holding an
  // ExposedObject's mutex must not call back into the host.
  fns->def(name, std::move(handler));
}

// The object's sorted names come first, then the window functions not already listed: an object
// with a and c plus functions b and c gives a, c, b. The shared pointers keep both sets alive once
// the lock is gone.
std::vector<std::string> WebviewHost::api_names(const WindowId& id) const {
  std::shared_ptr<ExposedObject> obj, fns;
  {
    std::lock_guard lk(core_mu_);
    if (auto it = objects_.find(id); it != objects_.end()) obj = it->second;
    if (auto it = functions_.find(id); it != functions_.end()) fns = it->second;
  }
  std::vector<std::string> names;
  if (obj) names = obj->names();
  if (fns)
    for (auto& n : fns->names())
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

std::shared_ptr<ExposedObject> WebviewHost::exposed_object(const WindowId& id) const {
  std::lock_guard lk(core_mu_);
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : it->second;
}

std::optional<ExposedObject::Handler> WebviewHost::find_call_handler(const WindowId& id, const std::string& name) const {
  std::shared_ptr<ExposedObject> obj, fns;
  {
    std::lock_guard lk(core_mu_);
    if (auto it = functions_.find(id); it != functions_.end()) fns = it->second;
    if (auto it = objects_.find(id); it != objects_.end()) obj = it->second;
  }
  // Window functions win over the registered object when both define the name.
  if (fns)
    if (auto h = fns->find(name)) return h;
  if (obj) return obj->find(name);
  return std::nullopt;
}

// Drops listeners, closing handlers and exposed functions together. An emit for this window after
// this point finds no listeners, so a final event has to be emitted first.
void WebviewHost::forget_window(const WindowId& id) {
  std::lock_guard lk(core_mu_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.window == id) it = listeners_.erase(it);
    else ++it;
  }
  objects_.erase(id);
  functions_.erase(id);
}

bool WebviewHost::set_call_dispatcher(std::shared_ptr<CallDispatcher> d) {
  // Refusing null keeps dispatcher_ set from construction onwards; dispatch_page_call dereferences
  // it without a check.
  if (!d) return false;
  std::lock_guard lk(core_mu_);
  dispatcher_ = std::move(d);
  return true;
}

std::shared_ptr<CallDispatcher> WebviewHost::call_dispatcher() const {
  std::lock_guard lk(core_mu_);
  return dispatcher_;
}

void WebviewHost::dispatch_page_call(PageCall call) {
  // The local shared pointer keeps this dispatcher alive through the call even if
  // set_call_dispatcher swaps it meanwhile.
  auto d = call_dispatcher();
  try {
    d->dispatch(*this, std::move(call));
  } catch (const std::exception& e) {
    log::error("页面调用分发失败: {}", e.what());
  }
}

std::string WebviewHost::register_async_callback(std::function<void(const json&)> fn) {
  std::lock_guard lk(core_mu_);
  auto id = fmt::format("cb{}", next_callback_++);
  async_callbacks_[id] = std::move(fn);
  return id;
}

// Looks up and removes in one locked step, so of several callers with the same id only the first
// gets the function.
std::optional<std::function<void(const json&)>> WebviewHost::take_async_callback(const std::string& callback_id) {
  std::lock_guard lk(core_mu_);
  auto it = async_callbacks_.find(callback_id);
  if (it == async_callbacks_.end()) return std::nullopt;
  auto fn = std::move(it->second);
  async_callbacks_.erase(it);
  return fn;
}

std::string document_origin(std::string_view url) {
  constexpr std::string_view blob = "blob:";
  // A blob address carries its creator's address after the prefix, so the origin is taken from
  // that remainder. A bare "blob:" is left as it is, and an address without a usable origin yields
  // "null", the standard text for an opaque origin.
  if (url.size() > blob.size() && starts_with_icase(url, blob)) url.remove_prefix(blob.size());
  return net::url_origin(url).value_or("null");
}

// --- blocking forms on top of the asynchronous core ------------------------------------------

namespace {
// One decimal place: 1500 ms reads "1.5s".
std::string seconds_text(Duration d) { return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count()); }
}  // namespace

EvalResult WebviewHost::wait_for_script(const char* caller, Duration limit,
                                        const std::function<void(EvalCallback)>& start) {
  // Refused before start is called, so the script does not run at all in this case.
  if (is_ui_thread())
    return EvalResult::failure(EvalResult::Status::Error, std::string(caller) + " 不能在 UI 线程上等待");
  // Shared with the callback: a late answer after our timeout lands here harmlessly.
  auto answer = std::make_shared<Awaited<EvalResult>>();
  start([answer](EvalResult r) { answer->set(std::move(r)); });
  // Running out of time only ends the wait; it does not cancel the script, which may still take
  // effect in the page.
  if (!answer->wait(clock(), limit))
    return EvalResult::failure(EvalResult::Status::Timeout, "evaluate_js 超时 (" + seconds_text(limit) + ")");
  return answer->take();
}

EvalResult WebviewHost::evaluate_js_sync(const WindowId& id, const std::string& script, Duration limit) {
  return wait_for_script("evaluate_js_sync", limit, [&](EvalCallback done) { evaluate_js(id, script, std::move(done)); });
}

void WebviewHost::run_js(const WindowId& id, const std::string& script, EvalCallback done) {
  evaluate_js(id, script, [done = std::move(done)](EvalResult r) {
    // Only a successful value is dropped; failures pass through unchanged.
    if (r.ok()) r.value = nullptr;
    done(std::move(r));
  });
}

EvalResult WebviewHost::run_js_sync(const WindowId& id, const std::string& script, Duration limit) {
  return wait_for_script("run_js_sync", limit, [&](EvalCallback done) { run_js(id, script, std::move(done)); });
}

EvalResult WebviewHost::page_origin(const WindowId& id, Duration limit) {
  auto r = evaluate_js_sync(id, "location.origin", limit);
  // Guarantees that a successful result holds a string.
  if (r.ok() && !r.value.is_string()) return EvalResult::failure(EvalResult::Status::Error, "location.origin 不是文本");
  return r;
}

EvalResult WebviewHost::page_area(const WindowId& id, Duration limit) {
  return evaluate_js_sync(id,
                          "(function(){return {innerWidth: window.innerWidth || 0, innerHeight: window.innerHeight || 0,"
                          " outerWidth: window.outerWidth || 0, outerHeight: window.outerHeight || 0,"
                          " devicePixelRatio: window.devicePixelRatio || 1};})()",
                          limit);
}

// Evaluates a script and waits for its promise. The outcome does not come back as the result of
// evaluate_js, but as a page call named kAsyncCallbackCall carrying the callback id and a JSON
// text; the direct result matters only when the wrapper itself fails.
void WebviewHost::evaluate_js_async(const WindowId& id, const std::string& script, EvalCallback done) {
  // Shared because either of two paths may report: the page's callback or the failed evaluation
  // below.
  auto shared_done = std::make_shared<EvalCallback>(std::move(done));
  auto cb_id = register_async_callback([shared_done](const json& v) {
    if (v.is_object() && v.value("ok", false)) (*shared_done)(EvalResult::success(v.value("value", json())));
    else
      (*shared_done)(EvalResult::failure(EvalResult::Status::Error,
                                         v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "invalid answer"));
  });
  // Dumping the script as JSON turns it into a quoted string literal, so its quotes and newlines
  // cannot break the wrapper. The indirect eval runs it in global scope, and Promise.resolve
  // treats plain values and promises alike. An undefined result becomes null because
  // JSON.stringify would omit the property.
  std::string wrapper = fmt::format(
      "(function(){{var send=function(r){{window.orvalis._call({call},[{cb},JSON.stringify(r)]);}};"
      "try{{Promise.resolve((0,eval)({src})).then("
      "function(v){{send({{ok:true,value:v===undefined?null:v}});}},"
      "function(e){{send({{ok:false,error:String(e&&e.message!==undefined?e.message:e)}});}});}}"
      "catch(e){{send({{ok:false,error:String(e&&e.message!==undefined?e.message:e)}});}}"
      "return null;}})()",
      fmt::arg("call", json(kAsyncCallbackCall).dump()), fmt::arg("cb", json(cb_id).dump()), fmt::arg("src", json(script).dump()));
  // A weak reference, so a pending evaluation does not keep the host alive.
  std::weak_ptr<WebviewHost> weak = weak_from_this();
  evaluate_js(id, wrapper, [weak, cb_id, shared_done](EvalResult r) {
    if (r.ok()) return;  // the value arrives through the callback call
    auto self = weak.lock();
    // Taking the callback first makes the failure count only if the page has not already answered,
    // so done is not called twice.
    if (self && self->take_async_callback(cb_id)) (*shared_done)(std::move(r));
  });
}

void WebviewHost::run_on_ui_thread(std::function<void()> fn, Duration limit) {
  // Runs inline here, since posting and then waiting would block the very thread that has to run
  // fn.
  if (is_ui_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<Awaited<bool>>();
  post_to_ui_thread([done, fn = std::move(fn)] {
    try {
      fn();
      done->set(true);
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // A timeout does not withdraw the posted work: fn may still run later, so whatever it captures
  // must outlive this call.
  if (!done->wait(clock(), limit)) throw UiTimeout("UI 线程执行超时 (" + seconds_text(limit) + ")");
  done->take();
}

namespace {
template <class Start>
void wait_profile_op(WebviewHost& host, const char* what, Duration limit, Start start) {
  auto answer = std::make_shared<Awaited<std::string>>();
  start([answer](std::string error) { answer->set(std::move(error)); });
  // On the UI thread only an answer delivered during start is accepted. The operation has already
  // been started when this throws.
  if (host.is_ui_thread() && !answer->answered()) throw HostError(std::string(what) + " 不能在 UI 线程上等待");
  if (!answer->wait(host.clock(), limit)) throw UiTimeout(std::string(what) + " 超时 (" + seconds_text(limit) + ")");
  auto error = answer->take();
  // An empty string means success; other text becomes the exception's message.
  if (!error.empty()) throw HostError(error);
}
}  // namespace

void WebviewHost::remove_website_data_sync(const std::vector<std::string>& domains, Duration limit) {
  wait_profile_op(*this, "清除网站数据", limit, [&](auto done) { remove_website_data(domains, std::move(done)); });
}

void WebviewHost::remove_cookies_sync(const std::vector<std::string>& domains, Duration limit) {
  wait_profile_op(*this, "清除 cookies", limit, [&](auto done) { remove_cookies(domains, std::move(done)); });
}

std::vector<Cookie> WebviewHost::list_cookies_sync(Duration limit) {
  // Held on the heap because the callback may arrive after the wait has timed out and this frame
  // is gone.
  auto cookies = std::make_shared<std::vector<Cookie>>();
  auto mu = std::make_shared<std::mutex>();
  wait_profile_op(*this, "读取 cookies", limit, [&](auto done) {
    list_cookies([cookies, mu, done = std::move(done)](std::vector<Cookie> list, std::string error) mutable {
      {
        // The list must be stored before done wakes the waiter, or the caller could read it while
        // still empty.
        std::lock_guard lk(*mu);
        *cookies = std::move(list);
      }
      done(std::move(error));
    });
  });
  std::lock_guard lk(*mu);
  return *cookies;
}

void WebviewHost::delete_cookie_sync(const Cookie& cookie, Duration limit) {
  wait_profile_op(*this, "删除 cookie", limit, [&](auto done) { delete_cookie(cookie, std::move(done)); });
}

// --- the host's own dispatcher -----------------------------------------------------------------

void HostOwnDispatcher::dispatch(WebviewHost& host, PageCall call) {
  // Keeps the host alive until the background thread has delivered its answer. The host must be
  // owned by a shared_ptr, otherwise shared_from_this throws.
  auto self = host.shared_from_this();
  auto handler = host.find_call_handler(call.window, call.name);
  if (!handler) {
    log::error("页面调用了不存在的函数: {}", call.name);
    return;
  }
  // Each call gets its own thread, so a slow handler does not hold up the thread that delivered
  // it, and calls may finish in a different order than they arrived.
  spawn_background("PageCall", [self, call = std::move(call), handler = std::move(*handler)] {
    auto answer = run_call_handler(call.name, handler, call.args);
    if (!self->answer_call(call.window, call.call_id, answer))
      log::error("页面调用 {} 的结果无法送回窗口 {}: 窗口已不存在", call.name, call.window);
  });
}

}  // namespace orvalis::host

#pragma once
// The Windows Forms form that hosts one webview window on Windows, reached by the window's id.
// Only the members the system uses are here. On Linux the simulation implements it
// (simulated_windows_forms.h); a real one would live in platform/windows/.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/windows_api.h"

namespace orvalis {

// A property of a form could not be read (the form is gone or its handle not yet created).
class WindowsFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The WebView2 control a form hosts (its CoreWebView2), as far as the system uses it.
class CoreWebView2 {
 public:
  virtual ~CoreWebView2() = default;
  // Calls a Chrome DevTools Protocol method with its JSON parameters; `done` gets an empty text
  // on success, else the error. Meant to be called on the form's thread; never blocks.
  virtual void CallDevToolsProtocolMethodAsync(const std::string& method, const std::string& params_json,
                                               std::function<void(std::string error)> done) = 0;
};

class WindowsForm {
 public:
  virtual ~WindowsForm() = default;

  // The form's WebView2 once it is initialised (meant for the form's thread); none before.
  virtual std::shared_ptr<CoreWebView2> web_view() const { return nullptr; }

  // True when the calling thread is not the form's thread.
  virtual bool InvokeRequired() const = 0;
  // Queues fn to the form's thread and returns at once. Never blocks.
  virtual void BeginInvoke(std::function<void()> fn) = 0;

  // Reads; throw WindowsFormError when unreadable.
  virtual bool Visible() const = 0;
  // "Normal", "Minimized" or "Maximized".
  virtual std::string WindowState() const = 0;
  virtual WinHwnd Handle() const = 0;

  // Meant to run on the form's thread.
  virtual void Show() = 0;
  virtual void BringToFront() = 0;
  virtual void Activate() = 0;
};

// The host's registry of forms, keyed by webview window id.
class WindowsForms {
 public:
  virtual ~WindowsForms() = default;
  // None when no form is registered for that window.
  virtual std::shared_ptr<WindowsForm> find_form(const std::string& window_id) const = 0;
};

}  // namespace orvalis

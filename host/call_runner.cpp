#include "host/call_runner.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/system.h"

namespace orvalis::host {

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

std::string current_exception_type_name() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? demangle(t->name()) : "unknown";
}

// The frames of the call's own thread at the point of failure: the handler's caller chain.
std::string native_trace() {
  std::string out;
  int i = 0;
  for (auto& frame : current_stack_frames(47, /*skip=*/1)) out += fmt::format("    #{} {}\n", i++, frame);
  return out;
}

}  // namespace

CallAnswer run_call_handler(const std::string& call_name, const ExposedObject::Handler& handler, const json& args) {
  std::string message, name;
  try {
    json result = handler(args.is_array() ? args : json::array());
    // Encode now: a value that cannot be written as JSON must fail here, not in the page.
    (void)result.dump(-1, ' ', false, json::error_handler_t::strict);
    return CallAnswer::success(std::move(result));
  } catch (const std::exception& e) {
    message = e.what();
    name = current_exception_type_name();
  } catch (...) {
    message = "unknown error";
    name = current_exception_type_name();
  }
  std::string stack = fmt::format("{}: {}\n    at {} (page call)\n{}", name, message, call_name, native_trace());
  std::fwrite(stack.data(), 1, stack.size(), stdout);
  std::fflush(stdout);
  return CallAnswer::failure(std::move(message), std::move(name), std::move(stack));
}

}  // namespace orvalis::host

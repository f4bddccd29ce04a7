#include "services/common/call_registry.h"

#include <algorithm>
#include <stdexcept>

namespace orvalis {

bool PageArgs::flag(size_t i, bool fallback) const {
  json v = value(i, fallback);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

double PageArgs::number(size_t i, double fallback) const {
  json v = value(i);
  return v.is_number() ? v.get<double>() : fallback;
}

std::string PageArgs::text(size_t i) const {
  json v = value(i);
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::string> PageArgs::optional_text(size_t i) const {
  json v = value(i);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

CallRegistry::CallRegistry(std::shared_ptr<host::ExposedObject> api, RuntimeStart runtime_start)
    : api_(std::move(api)), runtime_start_(std::move(runtime_start)) {
  if (!api_) throw std::invalid_argument("the call registry needs a call table");
  if (!runtime_start_) runtime_start_ = [](bool, bool) {};
}

void CallRegistry::def_raw(const std::string& name, Handler handler) {
  if (api_->has(name)) throw std::logic_error("frontend call registered twice: " + name);
  api_->def(name, std::move(handler));
}

void CallRegistry::exit_step(ExitStep step) { exit_steps_.push_back(std::move(step)); }

void CallRegistry::logout_step(LogoutStep step) { logout_steps_.push_back(std::move(step)); }

std::vector<ExitStep> CallRegistry::exit_steps() const {
  auto steps = exit_steps_;
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return steps;
}

std::vector<LogoutStep> CallRegistry::logout_steps() const {
  auto steps = logout_steps_;
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return steps;
}

}  // namespace orvalis

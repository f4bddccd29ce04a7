/*
 * Binds the frontend's settings and window-appearance call names to methods of one shared
 * SettingsService. The handlers only unpack positional arguments; checks and error handling are
 * left to the service.
 */
#include "services/settings/register_settings_calls.h"

#include "services/settings/settings_service.h"

namespace orvalis {

void register_settings_calls(CallRegistry& r, const std::shared_ptr<SettingsService>& settings) {
  using S = SettingsService;
  r.def("load_config", settings, [](S& s, const PageArgs&) { return s.load_config(); });
  // The handler returns no value, and the service's save_config has an empty body.
  r.def("save_config", settings, [](S& s, const PageArgs&) { s.save_config(); });
  r.def("select_file", settings, [](S& s, const PageArgs&) { return s.select_file(); });
  r.def("save_audio_settings", settings,
        [](S& s, const PageArgs& a) { return s.save_audio_settings(a.text(0), a.optional_text(1)); });
  // A load has no settings text, so its token is argument 0; in the saves it is argument 1.
  r.def("load_audio_settings", settings, [](S& s, const PageArgs& a) { return s.load_audio_settings(a.optional_text(0)); });
  r.def("save_app_settings", settings,
        [](S& s, const PageArgs& a) { return s.save_app_settings(a.text(0), a.optional_text(1)); });
  r.def("load_app_settings", settings, [](S& s, const PageArgs& a) { return s.load_app_settings(a.optional_text(0)); });
  // Passed on as raw JSON, because the service accepts numbers and numeric text alike and must
  // tell them from null and booleans.
  r.def("set_window_opacity", settings, [](S& s, const PageArgs& a) { return s.set_window_opacity(a.value(0)); });
  r.def("set_window_transparency", settings, [](S& s, const PageArgs& a) { return s.set_window_transparency(a.flag(0)); });
  r.def("set_window_on_top", settings, [](S& s, const PageArgs& a) { return s.set_window_on_top(a.flag(0)); });
}

}  // namespace orvalis

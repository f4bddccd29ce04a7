/*
 * Binds the names a page can call to methods of the update service, each through a lambda that
 * forwards the call and hands back the method's result.
 */
#include "services/updater/register_updater_calls.h"

#include "services/updater/update_service.h"

namespace orvalis {

void register_updater_calls(CallRegistry& r, const std::shared_ptr<UpdateService>& update) {
  using U = UpdateService;
  r.def("get_current_version", update, [](U& u, const PageArgs&) { return u.get_current_version(); });
  r.def("check_for_updates", update, [](U& u, const PageArgs&) { return u.check_for_updates_call(); });
  r.def("get_update_info", update, [](U& u, const PageArgs&) { return u.get_update_info_call(); });
  // Takes the address first, then the expected size, for which 0 means no size comparison.
  r.def("download_and_install_update", update,
        [](U& u, const PageArgs& a) { return u.download_and_install_update(a.text(0), a.value(1, 0)); });
  r.def("cancel_download", update, [](U& u, const PageArgs&) { return u.cancel_download(); });
  r.def("restart_and_install", update, [](U& u, const PageArgs&) { return u.restart_and_install(); });
}

}  // namespace orvalis

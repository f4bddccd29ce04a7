#include "services/updater/register_updater_calls.h"

#include "services/updater/update_service.h"

namespace orvalis {

void register_updater_calls(CallRegistry& r, std::shared_ptr<UpdateService> u) {
  r.def("get_current_version", [u](const PageArgs&) { return u->get_current_version(); });
  r.def("check_for_updates", [u](const PageArgs&) { return u->check_for_updates_call(); });
  r.def("get_update_info", [u](const PageArgs&) { return u->get_update_info_call(); });
  r.def("download_and_install_update",
        [u](const PageArgs& a) { return u->download_and_install_update(a.text(0), a.value(1, 0)); });
  r.def("cancel_download", [u](const PageArgs&) { return u->cancel_download(); });
  r.def("restart_and_install", [u](const PageArgs&) { return u->restart_and_install(); });
}

}  // namespace orvalis

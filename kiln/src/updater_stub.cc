// The updater's page commands until the update service lands: a clear refusal.
#include "kiln/plugin.h"

namespace kiln {

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    (void)app;
    bool known = call.command == "check" || call.command == "download" || call.command == "install" ||
                 call.command == "download_and_install";
    if (!known) return false;
    call.responder.respond(fail("updater is not available in this build"));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace kiln

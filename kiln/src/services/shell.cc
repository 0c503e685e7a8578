// The launcher's portable half; starting processes lives in process_<os>.cc.
#include "kiln/shell.h"

namespace kiln {

Result<SidecarCommand> run_sidecar(const AppHandle& app, std::string_view name) {
  auto dir = executable_dir(app);
  if (!dir) return fail(dir.error());
  std::string file(name);
#ifdef _WIN32
  file += ".exe";
#endif
  SidecarCommand command;
  command.program = *dir / file;
  return command;
}

}  // namespace kiln

// command_output on Windows: not built yet; the Win32 backend brings it.
#include "kiln/shell.h"

namespace kiln {

Result<CommandOutput> command_output(const SidecarCommand& command, std::optional<std::chrono::milliseconds>) {
  return fail("failed to start " + command.program.string() + ": starting programs is not supported on this system yet");
}

}  // namespace kiln

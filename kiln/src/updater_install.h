// Starting a downloaded and verified installer; one file per system.
#pragma once

#include <filesystem>
#include <string>

#include "kiln/result.h"

namespace kiln {

// Which installer put this copy in place; an update takes the same kind, or
// two installations would share one folder.
enum class InstallKind {
  Setup,  // the system's installer program (the NSIS installer on Windows), or none known
  Msi,    // a Windows Installer package
};

// How the copy in `program_folder` was installed. `product` names the
// installers' registry key (HKCU\Software\<product>): the copy is the MSI's
// when the package's "InstallLocation" there names that folder.
InstallKind installed_kind(const std::string& product, const std::filesystem::path& program_folder);

// Starts the installer detached from this process, so it outlives it, and
// without questions to the user; the installer brings the program back.
// A package starts as `msiexec /i <file> /qn UPDATE=1`.
Status start_installer_detached(const std::filesystem::path& installer, InstallKind kind);

}  // namespace kiln

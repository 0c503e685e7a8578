# Writes the MSI fragment of the recogniser's libraries: every DLL of a staged
# folder in one component, its key path in the registry like the others of a
# per-user package. Run with cmake -P; -DDIR (the staged files), -DOUT.
foreach(var DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MsiLibraries.cmake: ${var} is not set")
  endif()
endforeach()
file(GLOB libraries RELATIVE "${DIR}" "${DIR}/*.dll")
list(SORT libraries)
set(files "")
foreach(name IN LISTS libraries)
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND files "        <File Id=\"${id}\" Name=\"${name}\" Source=\"$(var.Stage)/${name}\"/>\n")
endforeach()
file(WRITE "${OUT}" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Fragment>
    <DirectoryRef Id=\"INSTALLDIR\">
      <Component Id=\"RecogniserLibraries\" Guid=\"5d0b7e0a-3f8c-4a55-9c1e-2b7a61c4d9e3\" Win64=\"yes\">
${files}        <RegistryValue Root=\"HKCU\" Key=\"Software\\$(var.Product)\\msi\" Name=\"recogniser\" Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>
      </Component>
    </DirectoryRef>
  </Fragment>
</Wix>
")

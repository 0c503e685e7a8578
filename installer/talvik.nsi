; The Windows installer: a per-user install, no administrator rights.
; makensis -DPRODUCT=... -DVERSION=... -DPUBLISHER=... -DSTAGE=<folder with the
; files> -DICON=<icon.ico> -DOUTFILE=<installer> talvik.nsi
; Silent with /S; /UPDATE (from the updater) starts the program afterwards.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define EXE "${PRODUCT}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Beside the MSI package's Software\<product>\msi.
!define KIND_KEY "Software\${PRODUCT}\nsis"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" ""

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running copy holds its executable open. The updater starts the installer
; and then exits, so first wait for that; a copy still running is asked to
; quit as the tray menu's "Quit" does (a message its hidden tray window, titled
; with the program's name, understands), and only if it does not, that copy
; (the process of the window found, running this folder's program) is ended.
!define TRAY_CLASS "KilnTrayWindow"
!define TRAY_QUIT_REQUEST 0x800B ; WM_APP + 11
!define SYNCHRONIZE_TERMINATE_QUERY 0x00101001 ; SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
!macro CLOSE_RUNNING un
Function ${un}AskToQuit
  Push $1
  FindWindow $1 "${TRAY_CLASS}" "${PRODUCT}"
  ${If} $1 != 0
    DetailPrint "Asking the running ${PRODUCT} to quit"
    SendMessage $1 ${TRAY_QUIT_REQUEST} 0 0 /TIMEOUT=5000
  ${EndIf}
  Pop $1
FunctionEnd

; Ends the process of each tray window of the program whose image is this
; folder's program, and waits for it.
Function ${un}EndRunning
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 0
  ${Do}
    FindWindow $1 "${TRAY_CLASS}" "${PRODUCT}" "" $1
    ${If} $1 == 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2)'
    ${If} $2 == 0
      ${Continue}
    ${EndIf}
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_TERMINATE_QUERY}, i 0, i r2) p .r3'
    ${If} $3 == 0
      ${Continue}
    ${EndIf}
    System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, *i ${NSIS_MAX_STRLEN})'
    ${If} $4 == "$INSTDIR\${EXE}"
      DetailPrint "Ending the running ${PRODUCT} (process $2)"
      System::Call 'kernel32::TerminateProcess(p r3, i 1)'
      System::Call 'kernel32::WaitForSingleObject(p r3, i 10000)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r3)'
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Function ${un}CloseRunning
  Push $0
  Push $1
  StrCpy $0 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    ${If} $0 == 10
    ${OrIf} $0 == 50
      Call ${un}AskToQuit
    ${ElseIf} $0 == 125
      Call ${un}EndRunning
    ${ElseIf} $0 == 175
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running. Close it and run the installer again." /SD IDOK
      Abort
    ${EndIf}
    Sleep 200
    IntOp $0 $0 + 1
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
; The program shows its windows with the WebView2 runtime: without it the
; first start fails, so say so now and offer Microsoft's download page. The
; runtime's updater records the version as "pv" below its client key, per
; machine (in the 32-bit view) or per user; "0.0.0.0" is an uninstalled one.
!define WEBVIEW2_CLIENT_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"
Function CheckWebView2Runtime
  Push $0
  SetRegView 32
  ReadRegStr $0 HKLM "${WEBVIEW2_CLIENT_KEY}" "pv"
  SetRegView default
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "${WEBVIEW2_CLIENT_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft WebView2 Runtime is not installed"
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "${PRODUCT} needs the Microsoft WebView2 Runtime to show its windows, and it is not installed on this computer.$\r$\n$\r$\nIt can be downloaded from Microsoft at ${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\nOpen this address now?" /SD IDNO IDNO done
      ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
    done:
  ${EndIf}
  Pop $0
FunctionEnd

!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

Section "Install"
  SetShellVarContext current
  Call CloseRunning
  SetOutPath "$INSTDIR"
  ; The recogniser loads every CPU library beside it: none of an older
  ; version may stay.
  Delete "$INSTDIR\ggml*.dll"
  Delete "$INSTDIR\libwhisper*.dll"
  File "${STAGE}\${EXE}"
  File "${STAGE}\whisper-cli.exe"
  File "${STAGE}\*.dll"
  SetOutPath "$INSTDIR\icons"
  File "${STAGE}\icons\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; Which kind installed the copy here: the updater takes the same kind.
  WriteRegStr HKCU "${KIND_KEY}" "InstallLocation" "$INSTDIR"
  Call CheckWebView2Runtime

  ; Started by the updater: bring the program back.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

; Only what the installer put there: the user's data lives elsewhere and stays.
Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunning
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\whisper-cli.exe"
  Delete "$INSTDIR\ggml*.dll"
  Delete "$INSTDIR\libwhisper*.dll"
  Delete "$INSTDIR\icons\*.*"
  RMDir "$INSTDIR\icons"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${KIND_KEY}"
  DeleteRegKey /ifempty HKCU "Software\${PRODUCT}"
SectionEnd

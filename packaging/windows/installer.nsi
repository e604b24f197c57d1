; The Windows installer of calvane-client, built by scripts/package-windows.sh:
;   makensis -DVERSION=2.1.0 -DSTAGE=DIR -DICON=FILE -DOUTFILE=FILE installer.nsi
; STAGE holds calvane-client.exe and README.txt. The installer is per user
; (no administrator rights): the program goes to %LOCALAPPDATA%\Programs, a
; Start-menu entry opens the browser interface. PATH is left alone.
; A 64-bit installer, like the program it installs.
Target amd64-unicode
!ifndef VERSION | STAGE | ICON | OUTFILE
  !error "VERSION, STAGE, ICON and OUTFILE must be defined"
!endif
!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\calvane-client"

Name "calvane-client ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\calvane-client"
InstallDirRegKey HKCU "Software\calvane-client" "InstallDir"
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\calvane-client.exe"
!define MUI_FINISHPAGE_RUN_PARAMETERS "ui"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one used when the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "calvane-client"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "calvane-client ${VERSION} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "calvane-client developers"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "calvane-client developers"

Section
  SetOutPath "$INSTDIR"
  File "${STAGE}/calvane-client.exe"
  File "${STAGE}/README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The working folder is the program's, as when it is double-clicked, so a
  ; .env file next to it is read.
  CreateShortcut "$SMPROGRAMS\calvane-client.lnk" "$INSTDIR\calvane-client.exe" "ui" \
    "$INSTDIR\calvane-client.exe" 0 SW_SHOWNORMAL "" "calvane-client"
  WriteRegStr HKCU "Software\calvane-client" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${KEY}" "DisplayName" "calvane-client"
  WriteRegStr HKCU "${KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${KEY}" "Publisher" "calvane-client developers"
  WriteRegStr HKCU "${KEY}" "DisplayIcon" "$INSTDIR\calvane-client.exe"
  WriteRegStr HKCU "${KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${KEY}" "NoRepair" 1
SectionEnd

; The user's own files stay: a .env in the program's folder keeps the folder,
; and the task history in %AppData%\calvane is not touched.
Section "Uninstall"
  Delete "$SMPROGRAMS\calvane-client.lnk"
  Delete "$INSTDIR\calvane-client.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${KEY}"
  DeleteRegKey HKCU "Software\calvane-client"
SectionEnd

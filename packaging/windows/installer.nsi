; Per-user installer of MERVANTOLE Bridge (made by tools/windows/build.sh with Debian's nsis).
; Installs under %LOCALAPPDATA%\Programs without administrator rights, adds a Start-menu entry and
; an uninstaller that also removes the start-with-Windows value. /S installs or uninstalls silently.
;   makensis -DVERSION=1.0.11 -DSOURCE=<portable folder> -DOUTFILE=<setup.exe> -DICON=<.ico>
;            [-DSIGN_COMMAND=<script signing the file given as its argument>] installer.nsi
; The program is 64-bit only; so is its installer (which also runs under a 64-bit-only Wine).
;
; Installing over a running copy (an upgrade): the installer asks every running MERVANTOLE Bridge
; to quit, waits until none is left, and starts it again in the background once the new files are
; in place. When one does not quit, nothing is installed: the user is told why and can retry
; (silently: the installer ends with exit code 2).
;
; Uninstalling leaves the user's data (%APPDATA%\mervantole: configuration, last reading, the
; phone's counts and deliveries) in place, as Windows programs do with what the user made: a
; reinstall finds everything again. The interactive uninstaller asks whether to remove it too;
; silently, "uninstall.exe /S /PURGE" removes it.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "MERVANTOLE Bridge"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MervantoleBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Both names are the host's own (src/host/win32): the registered message that makes it quit, and
; the mutex every running copy holds.
!define QUIT_MESSAGE "MervantoleBridgeQuit"
!define RUNNING_MUTEX "Local\MervantoleBridgeRunning"
; How long a running copy is given to quit, in half-seconds.
!define QUIT_WAIT 40

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "CompanyName" "MERVANTOLE"
VIAddVersionKey /LANG=1036 "LegalCopyright" "MERVANTOLE"

!ifdef SIGN_COMMAND
  ; The uninstaller is written out by the installer at install time: it is signed here, before it
  ; is packed, so that the copy on the user's disk carries the signature too.
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LoadLanguageFile "${NSISDIR}\Contrib\Language files\French.nlf"

Var closedRunning

; Asks every running copy to quit and waits for it. Returns "ok", or "running" when one is still
; there (or its exe cannot be replaced) after the wait. $closedRunning is 1 when one was closed.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  Push $0
  Push $1
  Push $2
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $closedRunning 1
    DetailPrint "Fermeture de ${PRODUCT} en cours d'exécution…"
    System::Call 'user32::RegisterWindowMessageW(w "${QUIT_MESSAGE}") i .r1'
    ; Posted, not sent: a copy that hangs cannot hold the installer up.
    System::Call 'user32::PostMessageW(p 0xffff, i r1, p 0, p 0)'
    StrCpy $2 0
    ${Do}
      Sleep 500
      IntOp $2 $2 + 1
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
      ${If} $0 == 0
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${LoopUntil} $2 >= ${QUIT_WAIT}
  ${EndIf}
  StrCpy $1 "ok"
  ${If} $0 != 0
    StrCpy $1 "running"
  ${ElseIf} ${FileExists} "$INSTDIR\mervantole.exe"
    ; A copy from before the quit message, or started from elsewhere, still holds the exe.
    ClearErrors
    FileOpen $2 "$INSTDIR\mervantole.exe" a
    ${If} ${Errors}
      StrCpy $1 "running"
    ${Else}
      FileClose $2
    ${EndIf}
  ${EndIf}
  Pop $2
  Exch $1
  Exch
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

Function .onInit
  SetShellVarContext current
  StrCpy $closedRunning 0
FunctionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $closedRunning 0
FunctionEnd

Section "Install"
  ; Nothing is written before every running copy is gone: a refused upgrade leaves the installed
  ; version whole.
  retry:
    Call CloseRunning
    Pop $0
    StrCmp $0 "ok" closed
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} est encore ouvert et ne s'est pas fermé.$\r$\n$\r$\nQuittez-le (clic droit sur son icône près de l'horloge, puis « Quitter »), puis cliquez sur Réessayer. Rien n'a été installé." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "Installation annulée : ${PRODUCT} est encore ouvert. Rien n'a été installé."
  closed:

  SetOutPath "$INSTDIR"
  File /r "${SOURCE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\mervantole.exe" "" "$INSTDIR\mervantole.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "MERVANTOLE"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mervantole.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The copy closed for the upgrade runs again, as at logon: in the tray, window hidden.
  ${If} $closedRunning == 1
    DetailPrint "Redémarrage de ${PRODUCT}…"
    Exec '"$INSTDIR\mervantole.exe" --background'
  ${EndIf}
SectionEnd

Section "Uninstall"
  retry:
    Call un.CloseRunning
    Pop $0
    StrCmp $0 "ok" closed
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} est encore ouvert et ne s'est pas fermé.$\r$\n$\r$\nQuittez-le (clic droit sur son icône près de l'horloge, puis « Quitter »), puis cliquez sur Réessayer. Rien n'a été désinstallé." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "Désinstallation annulée : ${PRODUCT} est encore ouvert."
  closed:

  ; The program registers itself to start with Windows; that value goes with it.
  DeleteRegValue HKCU "${RUN_KEY}" "MERVANTOLE"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only what the installer put there: the folder itself goes only when it is left empty.
  Delete "$INSTDIR\mervantole.exe"
  Delete "$INSTDIR\Qt6Core.dll"
  Delete "$INSTDIR\Qt6Gui.dll"
  Delete "$INSTDIR\Qt6Widgets.dll"
  Delete "$INSTDIR\Qt6Network.dll"
  Delete "$INSTDIR\libstdc++-6.dll"
  Delete "$INSTDIR\libgcc_s_seh-1.dll"
  Delete "$INSTDIR\libwinpthread-1.dll"
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The user's data stays unless asked for: /PURGE, or "Oui" to the question.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $2
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Supprimer aussi les données de ${PRODUCT} (configuration, dernière lecture Sage, comptages et livraisons du téléphone) ?$\r$\n$\r$\nSi vous réinstallez le pont plus tard, gardez-les : il les retrouvera." /SD IDNO IDNO keep
  ${EndIf}
  RMDir /r "$APPDATA\mervantole"
  keep:
SectionEnd

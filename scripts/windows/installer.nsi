; Tessary's Windows installer (NSIS), built by scripts/windows/package.sh:
;   makensis -DVERSION=<x.y.z> -DSTAGE=<dir with tessary.exe, bin/ffmpeg.exe, resources/> -DOUTFILE=<setup.exe>
; Per user, without administrator rights, into %LOCALAPPDATA%\Programs\Tessary. The program keeps
; the person's data (.env, user store, tokens, status, caches, logs) in that same folder, so an
; install or upgrade writes only the program's own files there and an uninstall asks before it
; deletes anything else.
;
; Switches: NSIS's own /S, and /SILENT /NORESTART /FORCECLOSEAPPLICATIONS, which the dashboard's
; self-update passes: no pages, never a reboot, a running copy asked to stop (and ended when it
; does not). After /SILENT, or a silent install that stopped a running copy, the new version is
; started; an interactive install offers to start it on its last page.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!ifndef VERSION
  !error "package.sh defines VERSION, STAGE and OUTFILE"
!endif
!ifndef STAGE
  !error "package.sh defines VERSION, STAGE and OUTFILE"
!endif
!ifndef OUTFILE
  !error "package.sh defines VERSION, STAGE and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessary"
; A running Tessary waits on this event (base::hold_end_requests) and ends as on Ctrl+C.
!define STOP_EVENT "Local\Tessary-stop"
!define DAILY_TASK "Tessary Daily"
; How long a running copy is given to end by itself (seconds, in half-second steps).
!define STOP_WAIT_STEPS 40

Name "Tessary ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tessary"
BrandingText "Tessary ${VERSION}"

Var StartAfter   ; "1": start the installed version at the end
Var ForceClose   ; "1": end a copy that does not stop when asked, without asking the person

!define MUI_FINISHPAGE_RUN "$INSTDIR\tessary.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Tessary"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; $0 = "1" when nothing runs $INSTDIR\tessary.exe: Windows refuses to open a running program's
; file for writing.
!macro ProgramFree un
Function ${un}ProgramFree
  StrCpy $0 1
  IfFileExists "$INSTDIR\tessary.exe" 0 done
  ClearErrors
  FileOpen $9 "$INSTDIR\tessary.exe" a
  IfErrors 0 +3
    StrCpy $0 0
    Goto done
  FileClose $9
done:
FunctionEnd
!macroend
!insertmacro ProgramFree ""
!insertmacro ProgramFree "un."

; Asks a running Tessary to stop and waits until its program file is free; a copy that does not
; stop is ended (silent or forced), or the person is asked to close it (interactive).
; $3 = "1" when a copy was running.
!macro StopTessary un
Function ${un}StopTessary
  StrCpy $3 0
  Call ${un}ProgramFree
  StrCmp $0 1 done
  StrCpy $3 1
  DetailPrint "Asking the running Tessary to stop…"
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${STOP_EVENT}") p .r1'
  StrCmp $1 0 asked
  System::Call 'kernel32::SetEvent(p r1)'
asked:
  StrCpy $2 0
wait:
  Call ${un}ProgramFree
  StrCmp $0 1 stopped
  IntOp $2 $2 + 1
  IntCmp $2 ${STOP_WAIT_STEPS} 0 +3 0
    StrCmp $ForceClose 1 force
    IfSilent force ask
  Sleep 500
  Goto wait
ask:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "Tessary is still running. Close its window (and wait for a running daily job to finish), then choose Retry." \
    IDRETRY retry
  Abort "Tessary is still running."
retry:
  StrCpy $2 0
  Goto wait
force:
  DetailPrint "Ending Tessary…"
  nsExec::Exec 'taskkill /F /IM tessary.exe'
  Pop $4
  StrCpy $2 0
force_wait:
  Call ${un}ProgramFree
  StrCmp $0 1 stopped
  IntOp $2 $2 + 1
  IntCmp $2 20 0 +2 0
    Abort "Tessary could not be stopped."
  Sleep 500
  Goto force_wait
stopped:
  ; The event stays in place while this installer holds it: cleared, so the version started
  ; next does not stop at once.
  StrCmp $1 0 done
  System::Call 'kernel32::ResetEvent(p r1)'
  System::Call 'kernel32::CloseHandle(p r1)'
done:
FunctionEnd
!macroend
!insertmacro StopTessary ""
!insertmacro StopTessary "un."

Function .onInit
  StrCpy $StartAfter 0
  StrCpy $ForceClose 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
    StrCpy $StartAfter 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/FORCECLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $ForceClose 1
  ${EndIf}
  ; /NORESTART needs nothing: this installer never restarts Windows.
FunctionEnd

Section "Tessary"
  SetShellVarContext current
  Call StopTessary
  StrCmp $3 1 0 +2
    StrCpy $StartAfter 1

  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "${STAGE}/tessary.exe"
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}/bin/ffmpeg.exe"
  ; The previous version's resources go whole, so none of its files outlives it.
  RMDir /r "$INSTDIR\resources"
  SetOutPath "$INSTDIR\resources"
  File /r "${STAGE}/resources/*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Tessary.lnk" "$INSTDIR\tessary.exe" "" "$INSTDIR\tessary.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tessary"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tessary"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessary.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $R0 $R1 $R2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

Function .onInstSuccess
  ; An update (or a silent install over a running copy) carries on where the old version
  ; stopped; the dashboard that asked for the update reloads itself, so no new browser tab.
  ${If} $StartAfter == 1
  ${AndIf} ${Silent}
    Exec '"$INSTDIR\tessary.exe" --no-browser'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopTessary
  ; Asked first, answered "keep" when silent: the data is the person's, not the program's.
  StrCpy $R9 0
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also delete your Tessary data in $INSTDIR?$\r$\n$\r$\nThat is your settings (.env), the people signed in and their tokens, the run status, caches and logs. Your meetings in Google Drive are not touched.$\r$\n$\r$\nChoose No to keep them for a later install." \
    /SD IDNO IDNO +2
    StrCpy $R9 1

  ; The daily job would otherwise go on starting a program that is gone ("not found" is fine).
  nsExec::Exec 'schtasks /Delete /TN "${DAILY_TASK}" /F'
  Pop $R0

  Delete "$INSTDIR\tessary.exe"
  Delete "$INSTDIR\bin\ffmpeg.exe"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\.ca_bundle.pem"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Tessary.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  StrCmp $R9 1 0 +2
    RMDir /r "$INSTDIR"
  RMDir "$INSTDIR"
SectionEnd

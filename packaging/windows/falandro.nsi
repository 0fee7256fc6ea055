; The Windows installer, falandro-<version>.exe (scripts/package builds it with Debian's makensis):
; a per-user install under %LOCALAPPDATA%\Programs\Falandro, no administrator rights, a Start-menu entry,
; an entry in the user's installed programs, and an uninstaller that keeps the user's data unless asked.
;   falandro-<version>.exe [/S] [/D=<pasta>]
;   desinstalar.exe [/S] [/PURGE]       /PURGE also deletes %APPDATA%\Falandro and %LOCALAPPDATA%\Falandro
; Exit codes besides NSIS's own (0 done, 1 cancelled, 2 aborted): 3 the user kept a running Falandro open,
; 4 a running copy did not close within 20 s, 5 the program file could not be replaced.
; Defines given by the caller: VERSION, PROGRAM (falandro.exe), ICON, SIDEBAR, NOTICES, MINGW_NOTICE, OUTFILE.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WinMessages.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Falandro"
; The program's hidden window (platform/win/close_requests.cpp): WM_CLOSE there leaves as "Sair" does.
!define CLOSE_WINDOW_CLASS "FalandroCloseRequests"
!define UNINSTALLER "desinstalar.exe"

Name "Falandro"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Falandro"
; A new version goes where the last one was installed (/D= may have chosen another folder).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Falandro ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "Falandro"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do Falandro"
VIAddVersionKey /LANG=1046 "CompanyName" "Falandro"
VIAddVersionKey /LANG=1046 "LegalCopyright" "Falandro"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDEBAR}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${SIDEBAR}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Este assistente instala o Falandro ${VERSION} na sua conta, sem precisar de permissão de administrador.$\r$\n$\r$\nSe o Falandro estiver aberto, ele será fechado para a instalação.$\r$\n$\r$\nClique em Instalar para continuar."
!define MUI_FINISHPAGE_RUN "$INSTDIR\falandro.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o Falandro agora"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "Escolha o que remover. Suas configurações, chaves salvas e transcrições ficam no computador, a não ser que você marque a opção abaixo."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

; Closes every running Falandro (each one's hidden window gets WM_CLOSE, as taskkill sends it), waits for
; them to end and for the program file to be writable: a copy still running keeps falandro.exe locked, and
; writing over it would fail half-way. Refuses with a clear message when it cannot.
!macro CLOSE_RUNNING prefix
Function ${prefix}CloseRunning
  Push $0
  Push $1
  Push $2
  FindWindow $0 "${CLOSE_WINDOW_CLASS}"
  ${If} $0 <> 0
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "O Falandro está aberto e será fechado agora para continuar." /SD IDOK IDOK close_them
    DetailPrint "Cancelado: o Falandro continua aberto."
    SetErrorLevel 3
    Quit
  close_them:
    DetailPrint "Fechando o Falandro..."
    StrCpy $0 0
    ${Do}
      FindWindow $0 "${CLOSE_WINDOW_CLASS}" "" "" $0
      ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    ${Loop}
  ${EndIf}
  ; Up to 20 s for the run to leave (it restores the routing and flushes the transcript first).
  StrCpy $1 0
  ${Do}
    StrCpy $2 "free"
    FindWindow $0 "${CLOSE_WINDOW_CLASS}"
    ${If} $0 <> 0
      StrCpy $2 "busy"
    ${ElseIf} ${FileExists} "$INSTDIR\falandro.exe"
      ClearErrors
      FileOpen $0 "$INSTDIR\falandro.exe" a
      ${If} ${Errors}
        StrCpy $2 "busy"
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    ${IfThen} $2 == "free" ${|} ${ExitDo} ${|}
    IntOp $1 $1 + 1
    ${If} $1 > 80
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "O Falandro ainda está aberto e o arquivo $INSTDIR\falandro.exe está em uso.$\r$\n$\r$\nFeche o Falandro (menu da bandeja, Sair) e clique em Repetir." /SD IDCANCEL IDRETRY again
      DetailPrint "O Falandro ainda está aberto: nada foi alterado."
      SetErrorLevel 4
      Quit
    again:
      StrCpy $1 0
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

Section "Falandro" SecProgram
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  Call CloseRunning
  ; Written beside the old program, which steps aside only while the new one takes its name (and comes
  ; back if it cannot): an install cut short at any point leaves one whole program in place.
  File "/oname=falandro.exe.novo" "${PROGRAM}"
  Delete "$INSTDIR\falandro.exe.antigo"
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\falandro.exe"
    Rename "$INSTDIR\falandro.exe" "$INSTDIR\falandro.exe.antigo"
  ${EndIf}
  ${IfNot} ${Errors}
    Rename "$INSTDIR\falandro.exe.novo" "$INSTDIR\falandro.exe"
    ${If} ${Errors}
      Rename "$INSTDIR\falandro.exe.antigo" "$INSTDIR\falandro.exe"
      SetErrors
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    Delete "$INSTDIR\falandro.exe.novo"
    MessageBox MB_OK|MB_ICONSTOP "Não deu para substituir $INSTDIR\falandro.exe. Feche o Falandro e rode o instalador de novo." /SD IDOK
    SetErrorLevel 5
    Quit
  ${EndIf}
  ; What is left of the old program (a copy still held open goes with the uninstaller).
  Delete "$INSTDIR\falandro.exe.antigo"
  File "/oname=NOTICES.txt" "${NOTICES}"
  File "/oname=licencas-mingw-w64.txt" "${MINGW_NOTICE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\Falandro.lnk" "$INSTDIR\falandro.exe" "" "$INSTDIR\falandro.exe" 0 \
    SW_SHOWNORMAL "" "Tradução de voz em tempo real durante as chamadas"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Falandro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Falandro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "https://falandro.app"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\falandro.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.Falandro (o programa)" SecUnProgram
  SectionIn RO
  SetShellVarContext current
  Call un.CloseRunning
  Delete "$INSTDIR\falandro.exe"
  Delete "$INSTDIR\falandro.exe.novo"
  Delete "$INSTDIR\falandro.exe.antigo"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$INSTDIR\licencas-mingw-w64.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only the files put there: a folder the user chose may hold other things.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Falandro.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Apagar também meus dados" SecUnData
  SetShellVarContext current
  DetailPrint "Apagando os dados do Falandro..."
  RMDir /r "$APPDATA\Falandro"
  RMDir /r "$LOCALAPPDATA\Falandro"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnProgram} "O programa, o atalho no menu Iniciar e a entrada em Programas instalados."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnData} "Apaga também %APPDATA%\Falandro e %LOCALAPPDATA%\Falandro: configuração, chaves de API salvas, sessão da conta, log, transcrições, frases prontas e atualizações baixadas."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnData}
  ${EndIf}
FunctionEnd

# The Windows programs' identity: one version block per program and DLL, all from the version of
# the top CMakeLists.txt's project(), and a manifest per program.
#
# zelk_windows_resources(<target> FILE_NAME <name.exe|name.dll> DESCRIPTION <text>
#                        [ICON <file.ico>] [EXECUTION_LEVEL requireAdministrator|asInvoker]
#                        [NO_DPI_AWARENESS])
#
# A program's manifest names Windows 10 and 11 as its supported systems (so Windows gives it no
# compatibility shims and reports its true version), takes paths longer than MAX_PATH where the
# system allows them, asks for the execution level given (asInvoker by default: a program started
# by the elevated desktop program runs elevated all the same), and declares per-monitor DPI
# awareness (v2, with v1 for systems before it) unless NO_DPI_AWARENESS is given: a program whose
# windows do not scale themselves would otherwise be drawn at 96 DPI sizes on a scaled screen.
# A DLL gets the version block only: DPI awareness, the supported systems and long paths are the
# process's, which its program's manifest decides.

set(_zelk_rc_templates ${CMAKE_CURRENT_LIST_DIR}/windows)

function(zelk_windows_resources target)
  cmake_parse_arguments(ARG "NO_DPI_AWARENESS" "FILE_NAME;DESCRIPTION;ICON;EXECUTION_LEVEL" "" ${ARGN})
  set(ZELK_RC_FILE_NAME ${ARG_FILE_NAME})
  set(ZELK_RC_DESCRIPTION ${ARG_DESCRIPTION})
  string(REGEX REPLACE "\\.[^.]*$" "" ZELK_RC_INTERNAL_NAME ${ARG_FILE_NAME})
  set(ZELK_VERSION_TEXT "${ZELK_VERSION}+${PROJECT_VERSION_TWEAK}")
  set(_out ${CMAKE_BINARY_DIR}/windows-resources/${target})
  set(ZELK_RC_ICON "")
  if(ARG_ICON)
    set(ZELK_RC_ICON "101 ICON \"${ARG_ICON}\"")
  endif()
  set(ZELK_RC_MANIFEST "")
  set(_inputs ${ARG_ICON})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(ZELK_RC_FILE_TYPE VFT_DLL)
  else()
    set(ZELK_RC_FILE_TYPE VFT_APP)
    set(ZELK_RC_EXECUTION_LEVEL asInvoker)
    if(ARG_EXECUTION_LEVEL)
      set(ZELK_RC_EXECUTION_LEVEL ${ARG_EXECUTION_LEVEL})
    endif()
    set(ZELK_RC_DPI_AWARENESS "")
    if(NOT ARG_NO_DPI_AWARENESS)
      string(CONCAT ZELK_RC_DPI_AWARENESS
        "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>\n"
        "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>\n")
    endif()
    configure_file(${_zelk_rc_templates}/program.manifest.in ${_out}/${target}.manifest @ONLY)
    # CREATEPROCESS_MANIFEST_RESOURCE_ID
    set(ZELK_RC_MANIFEST "1 RT_MANIFEST \"${_out}/${target}.manifest\"")
    list(APPEND _inputs ${_out}/${target}.manifest)
  endif()
  configure_file(${_zelk_rc_templates}/version.rc.in ${_out}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_out}/${target}.rc)
  # windres reads the manifest and the icon: a change of either rebuilds the resources.
  if(_inputs)
    set_property(SOURCE ${_out}/${target}.rc TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${_inputs})
  endif()
endfunction()

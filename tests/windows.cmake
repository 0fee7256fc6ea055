# The Windows build's tests, run under Wine (the toolchain's emulator). The portable suites are the Linux
# ones less what needs a Linux service (sound server, desktop session, Secret Service) or a Linux-only test
# helper; tests of the Windows backends live in win/ and wasapi/ folders, which the Linux build skips.

# Test helpers that build for Windows; the others reach Linux services.
set(windows_support_sources
  scripted_engine.cpp
  # Plain only: on Windows TLS comes from a terminator in front of it (win/tls_terminator).
  ws_test_server.cpp
  fake_openai_server.cpp
  win/tls_terminator.cpp
)
list(TRANSFORM windows_support_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/support/)
add_library(vesk-test-support STATIC ${windows_support_sources})
target_include_directories(vesk-test-support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vesk-test-support PUBLIC vesk-pipeline vesk-platform GTest::gtest GTest::gmock
  PRIVATE vesk-options crypt32)

# Cases of the portable suites that need what Windows has not (yet): the path relative to tests/.
set(windows_skipped_tests
  # TLS through test certificates made with OpenSSL, and the POSIX freezing proxy: the WinHTTP client and
  # connection have their own cases in common/win and engines/win, TLS through a terminator in front.
  common/http_client_test.cpp
  engines/gemini_ws_test.cpp
  engines/liveness_test.cpp
  engines/openai_engine_test.cpp
  engines/service_connection_test.cpp
  engines/ws_connection_test.cpp
  # The sound server's start-up files: the Windows cables are a driver, nothing is written.
  audio/cable_files_test.cpp
  # Sets its variables with POSIX setenv, which MinGW lacks.
  audio/audio_settings_test.cpp
  # The sound server's router, which Windows does not use (its own router has its cases in
  # audio/policy_*); and g++ sees null dereferences in the library's stream code these files pull in at
  # -O3 under MinGW that cannot happen.
  audio/app_router_test.cpp
  audio/route_thread_test.cpp
  # The frozen network path is the POSIX freezing proxy's.
  pipeline/dead_path_test.cpp
  # WebRTC's canceller, which the Windows build does not have (the echo gate works alone there).
  pipeline/echo/echo_canceller_test.cpp
  # Speaks its voices with the host's espeak-ng, which a Windows program cannot run.
  pipeline/speech/silero_sounds_test.cpp
  # Its congestion case backs the socket up: Wine 8's WinHTTP then hands a waiting send the completion of
  # the receive running beside it ("netconn_wait_overlapped_result Unexpected completion key") and the
  # receive crashes in Wine's own code. One send beside one receive is what WinHTTP allows on Windows.
  engines/openai_engine_audio_test.cpp
  # The account, minutes, speech and update services' fakes serve HTTPS with OpenSSL's test certificates.
  app/auth/account_test.cpp
  app/ata/ata_generator_test.cpp
  app/jobs/quick_phrases_test.cpp
  app/update/update_test.cpp
  # POSIX file modes and /dev/full; the Windows files' access lists have their own cases in common/win.
  app/jobs/transcript_writer_test.cpp
  # POSIX file modes and a second writer made with fork.
  app/keys/key_store_test.cpp
  # Runs the program through the POSIX child-process helper and signals it; the Windows run has its own
  # case in app/win.
  app/startup_test.cpp
)

# Suites whose cases need only their own module and the header-only helpers (temporary folders, case
# names), not the fakes: they build before the modules above them do.
set(windows_suite_links_common vesk-common Boost::headers)
set(windows_suite_links_audio vesk-audio)
set(windows_suite_links_platform vesk-platform Boost::headers)
# The program's units take the program's library and the fakes.
set(windows_suite_links_app vesk-app vesk-test-support)

function(vesk_windows_test_program name dir sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  if(DEFINED windows_suite_links_${dir})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_tests PRIVATE ${windows_suite_links_${dir}})
  else()
    target_link_libraries(${name}_tests PRIVATE vesk-test-support)
  endif()
  target_link_libraries(${name}_tests PRIVATE GTest::gtest_main GTest::gmock vesk-options)
  target_compile_definitions(${name}_tests PRIVATE VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET falandro)
    target_compile_definitions(${name}_tests PRIVATE FALANDRO_EXE="$<TARGET_FILE:falandro>")
    add_dependencies(${name}_tests falandro)
  endif()
  # As on Linux, the cases that speak through the private sound server take turns there.
  set(lock "")
  # One label each: the discovered cases' properties are written out as plain words, so a second label would
  # be read as the name of a property (and swallow the resource lock after it).
  set(labels ${dir})
  if(name MATCHES "_system$")
    set(lock RESOURCE_LOCK private-sound-server)
  elseif(name MATCHES "_desktop$")
    # On the desktop session's screen (its DISPLAY from scripts/desktop-session env) with Wine's X11
    # driver: its tray, keyboard, mouse and hotkeys are one for every program there, so these cases take
    # turns. Without a DISPLAY wine-run refuses with 2: the cases are skipped, as the Linux window tests are.
    set(lock RESOURCE_LOCK wine-x11-desktop ENVIRONMENT VESK_WINE_DRIVER=x11 SKIP_RETURN_CODE 2)
    set(labels desktop)
    target_link_libraries(${name}_tests PRIVATE gdi32 comctl32)
  endif()
  # Listing the cases starts Wine: the first start of a prefix takes a while.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 180 NO_PRETTY_VALUES
    PROPERTIES LABELS ${labels} ${lock})
endfunction()

# A module's Windows cases in up to three programs: <dir>_tests; <dir>_system_tests for the cases in system/
# folders under win/ or wasapi/, which need the private sound server behind Wine's audio driver (the Linux
# system/ folders reach Linux services and stay out); and <dir>_desktop_tests for those in win/desktop/,
# which need a screen (the tray, hotkeys, message boxes, the captions window) and run in the desktop session
# (label desktop).
function(vesk_windows_test_suite dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(plain "")
  set(system "")
  set(desktop "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    if(relative MATCHES "(^|/)(window|linux|posix|pulse)/" OR relative IN_LIST windows_skipped_tests)
      continue()
    elseif(relative MATCHES "(^|/)win/(.*/)?desktop/")
      list(APPEND desktop ${source})
    elseif(relative MATCHES "(^|/)(win|wasapi)/(.*/)?system/")
      list(APPEND system ${source})
    elseif(NOT relative MATCHES "(^|/)system/")
      list(APPEND plain ${source})
    endif()
  endforeach()
  vesk_windows_test_program(${dir} ${dir} "${plain}")
  vesk_windows_test_program(${dir}_system ${dir} "${system}")
  vesk_windows_test_program(${dir}_desktop ${dir} "${desktop}")
endfunction()

foreach(dir ${VESK_WINDOWS_TEST_SUITES})
  vesk_windows_test_suite(${dir})
endforeach()

# The other process of the platform tests: it sits beside platform_tests.exe, which finds it there.
if(TARGET platform_tests)
  add_executable(vesk-win-child tools/win_child.cpp)
  target_link_libraries(vesk-win-child PRIVATE vesk-platform vesk-options shell32)
  add_dependencies(platform_tests vesk-win-child)
endif()

# Another program holding a hotkey, for the desktop cases.
add_executable(vesk-win-hotkey-holder tools/win_hotkey_holder.cpp)
target_link_libraries(vesk-win-hotkey-holder PRIVATE vesk-options)
foreach(suite platform_desktop_tests app_desktop_tests)
  if(TARGET ${suite})
    add_dependencies(${suite} vesk-win-hotkey-holder)
  endif()
endforeach()

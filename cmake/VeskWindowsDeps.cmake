# Third-party code of the Windows build. Everything the core needs there is header-only (Asio/Beast,
# nlohmann-json, toml++, fmt), taken from Debian's packages through a folder that holds only those, so no
# other header of the build machine can slip in; the rest is the system's own (WinHTTP, BCrypt, DPAPI,
# WASAPI). GoogleTest is built from Debian's sources.
find_package(Threads REQUIRED)

set(VESK_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${VESK_THIRD_PARTY_INCLUDE})
foreach(dir boost nlohmann toml++ fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} não existe: rode scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VESK_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(vesk-third-party-headers INTERFACE)
target_include_directories(vesk-third-party-headers SYSTEM INTERFACE ${VESK_THIRD_PARTY_INCLUDE})

add_library(vesk-boost-headers INTERFACE)
target_link_libraries(vesk-boost-headers INTERFACE vesk-third-party-headers ws2_32 mswsock)
add_library(Boost::headers ALIAS vesk-boost-headers)

add_library(vesk-fmt INTERFACE)
target_link_libraries(vesk-fmt INTERFACE vesk-third-party-headers)
target_compile_definitions(vesk-fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vesk-fmt)

add_library(nlohmann_json::nlohmann_json ALIAS vesk-third-party-headers)
add_library(vesk-tomlpp INTERFACE)
target_link_libraries(vesk-tomlpp INTERFACE vesk-third-party-headers)
target_compile_definitions(vesk-tomlpp INTERFACE TOML_HEADER_ONLY=1)
add_library(PkgConfig::TOMLPP ALIAS vesk-tomlpp)

# Windows 10 and later: SetThreadDescription, WinHTTP's WebSocket calls, the newer audio interfaces.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio and Beast objects exceed PE/COFF's default section count.
add_compile_options(-Wa,-mbig-obj)
# One .exe that runs alone: libstdc++, libgcc and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

if(VESK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

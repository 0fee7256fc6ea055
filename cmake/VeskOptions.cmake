# Warnings and sanitizers shared by every target of the tree.
add_library(vesk-options INTERFACE)
target_compile_options(vesk-options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vesk-options INTERFACE -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Proves the VESK_GUARDED_BY fields (common/mutex.h) are only touched under their mutex.
  target_compile_options(vesk-options INTERFACE -Wthread-safety)
endif()
if(VESK_SANITIZE STREQUAL "tsan")
  # With TSan instrumentation g++ sees null dereferences in shared_ptr code and mismatched new/delete
  # in Asio's aligned allocation that cannot happen.
  target_compile_options(vesk-options INTERFACE -Wno-null-dereference -Wno-mismatched-new-delete)
endif()
if(WIN32)
  # MinGW's g++ 12 at -O3 sees a null strand in Asio's executor comparison wherever a strand is type-erased,
  # reads an unset member of a std::variant alternative that was never constructed, and sees overlapping
  # copies of impossible lengths in std::string's inlined appends.
  target_compile_options(vesk-options INTERFACE -Wno-null-dereference -Wno-maybe-uninitialized -Wno-restrict)
endif()
if(VESK_WERROR)
  target_compile_options(vesk-options INTERFACE -Werror)
endif()

if(VESK_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VESK_SANITIZE STREQUAL "tsan")
  # Asio uses atomic_thread_fence, which TSan does not model; g++ warns about every use of it. Its
  # executors' reference counts (a release decrement, then an acquire fence before the delete) would read
  # as races on every object freed by the other thread, so they take Boost's acq_rel counter instead,
  # which TSan follows.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
elseif(NOT VESK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESK_SANITIZE must be empty, asan or tsan")
endif()

if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (use the fuzz preset)")
  endif()
  # Without instrumentation (VESK_FUZZ_SANITIZE off) the tree is only compiled and linked: clang's
  # thread-safety analysis runs in the front end, and the programs still link against libFuzzer.
  if(VESK_FUZZ_SANITIZE)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # clang 16 implements what libstdc++ 12's <expected> needs but still reports the older concepts level.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()

# One library per module: every .cpp below src/<dir> (this system's backend subfolders included), headers reached as
# "<dir>/<file>.h". New files are picked up at the next build without editing this list.
function(vesk_module name dir)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  # Backend folders of the other system stay out: linux/, posix/ and pulse/ are built only on Linux,
  # win/ and wasapi/ only on Windows.
  if(WIN32)
    set(other_system "(linux|posix|pulse)")
  else()
    set(other_system "(win|wasapi)")
  endif()
  set(kept "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src/${dir} ${source})
    if(NOT relative MATCHES "(^|/)${other_system}/")
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(sources ${kept})
  foreach(pattern IN LISTS M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE vesk-options ${M_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_PUBLIC})
  endif()
endfunction()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

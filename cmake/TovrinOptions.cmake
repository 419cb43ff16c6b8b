# Language level, warnings, sanitizers, output layout and ccache for every target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Shared objects export only their entry points, so the static libraries linked into
# several of them never clash inside one process.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(TOVRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TOVRIN_WERROR "Treat warnings as errors" OFF)
option(TOVRIN_BUILD_TESTS "Build the tests" ON)
option(TOVRIN_BUILD_BENCH "Build the benchmarks" ON)

find_program(TOVRIN_CCACHE ccache)
if(TOVRIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR};CCACHE_NOHASHDIR=1;${TOVRIN_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR};CCACHE_NOHASHDIR=1;${TOVRIN_CCACHE}")
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
if(TOVRIN_WERROR)
  add_compile_options(-Werror)
endif()
if(TOVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Every test program carries the whole application's debug data; packed, the build tree
# stays a fraction of its size.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# A sanitised debug link takes up to about 3 GiB: as many links at once as the memory holds, so
# that a machine with many cores and little memory does not lose a link to the out-of-memory killer.
cmake_host_system_information(RESULT TOVRIN_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR TOVRIN_LINK_JOBS "${TOVRIN_MEMORY_MIB} / 3072")
if(TOVRIN_LINK_JOBS LESS 1)
  set(TOVRIN_LINK_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tovrin_link=${TOVRIN_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK tovrin_link)

# The build tree is laid out like the install tree: programs and their libraries in bin/,
# the application module in bin/data/, so "next to the host program" holds here too.
set(TOVRIN_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
set(TOVRIN_DATA_DIR "${TOVRIN_BIN_DIR}/data")
set(TOVRIN_TEST_BIN_DIR "${CMAKE_BINARY_DIR}/test-bin")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${TOVRIN_BIN_DIR}")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${TOVRIN_BIN_DIR}")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
# Programs find their shared objects in their own folder.
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

include(GNUInstallDirs)
set(TOVRIN_INSTALL_BIN "bin")
set(TOVRIN_INSTALL_DATA "bin/data")

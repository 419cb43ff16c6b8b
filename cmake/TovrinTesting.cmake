# tovrin_add_test(NAME <name> SOURCES ... [LIBS ...] [LABELS unit|net|x11|audio|slow ...] [TIMEOUT s]
#                 [SHARDS n] [NO_REGISTER])
#   One GoogleTest program, registered with CTest (NO_REGISTER: built only, for a test that a
#   wrapper command runs). Tests labelled x11 or audio take a resource
#   lock: synthetic input and default-device changes collide under ctest -j. SHARDS: the
#   program's cases split over n CTest entries <name>_1..<name>_n (GoogleTest's own sharding),
#   each with the time limit, for a program whose cases together come near it.
# tovrin_browser_peer(<target>)
#   Points a test at LiveKit's browser client (tests/support/browser_peer.h).
# tovrin_add_bench(NAME <name> SOURCES ... [LIBS ...] [LOCKS x11|audio ...])
#   One Google Benchmark program; CTest runs it once in a short smoke mode (label bench). LOCKS:
#   the shared X display or sound server it uses, so it never runs beside those tests.

enable_testing()

# The real LiveKit server the LiveKit tests run (scripts/setup installs it there).
set(TOVRIN_LIVEKIT_SERVER "$ENV{HOME}/.cache/tovrin-tools/bin/livekit-server" CACHE FILEPATH
  "The livekit-server program of the LiveKit tests")

# LiveKit's browser client in headless Chromium (tests/browser), the reference peer of the room
# tests and benches. A target that drives it calls tovrin_browser_peer(<target>); where Node or
# the modules are missing it still builds, and says so when it runs.
find_program(TOVRIN_NODE node)
set(TOVRIN_BROWSER_MODULES "$ENV{HOME}/.cache/tovrin-browser/node_modules" CACHE PATH
    "Where scripts/setup put LiveKit's browser client and the Chromium driver")
function(tovrin_browser_peer target)
  if(TEST ${target})
    set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT "TOVRIN_NODE=${TOVRIN_NODE}"
      "TOVRIN_BROWSER_PEER=${CMAKE_SOURCE_DIR}/tests/browser/peer.mjs" "TOVRIN_BROWSER_MODULES=${TOVRIN_BROWSER_MODULES}")
  endif()
endfunction()

set(TOVRIN_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/tests/lsan.supp")
set(TOVRIN_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_init_order=1"
  "LSAN_OPTIONS=suppressions=${TOVRIN_LSAN_SUPPRESSIONS}:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QT_QPA_PLATFORM=offscreen")

function(tovrin_add_test)
  cmake_parse_arguments(T "NO_REGISTER" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT TOVRIN_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TOVRIN_TEST_BIN_DIR}")
  if(T_NO_REGISTER)
    return()
  endif()
  set(env ${TOVRIN_TEST_ENV} ${T_ENV})
  if("x11" IN_LIST T_LABELS)
    # Tests that need X11 facilities run on the harness's Xvfb, not offscreen.
    list(FILTER env EXCLUDE REGEX "^QT_QPA_PLATFORM=")
    list(APPEND env "QT_QPA_PLATFORM=xcb")
  endif()
  set(locks "")
  foreach(lock x11 audio)
    if(lock IN_LIST T_LABELS)
      list(APPEND locks ${lock})
    endif()
  endforeach()
  set(entries ${T_NAME})
  if(T_SHARDS)
    set(entries "")
    foreach(i RANGE 1 ${T_SHARDS})
      list(APPEND entries ${T_NAME}_${i})
    endforeach()
  endif()
  set(index 0)
  foreach(entry ${entries})
    add_test(NAME ${entry} COMMAND ${T_NAME})
    set(entry_env ${env})
    if(T_SHARDS)
      list(APPEND entry_env "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${index}")
      math(EXPR index "${index} + 1")
    endif()
    set_tests_properties(${entry} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${entry_env}")
    if(locks)
      set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  endforeach()
endfunction()

function(tovrin_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;LOCKS;ENV" ${ARGN})
  if(NOT TOVRIN_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  # The bench programs share bench/support/ by its path from the source root.
  target_include_directories(${B_NAME} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-bin")
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.001)
  set(env ${TOVRIN_TEST_ENV} ${B_ENV})
  set_tests_properties(${B_NAME} PROPERTIES LABELS "bench" TIMEOUT 300 ENVIRONMENT "${env}")
  if(B_LOCKS)
    set_tests_properties(${B_NAME} PROPERTIES RESOURCE_LOCK "${B_LOCKS}")
  endif()
endfunction()

# The product version comes from one place, project(... VERSION ...), into one generated header:
#   #include "tovrin/version.h"   (tovrin::kProductVersion), through the target tovrin::version.
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${CMAKE_BINARY_DIR}/generated/tovrin/version.h" @ONLY)
add_library(tovrin_version INTERFACE)
target_include_directories(tovrin_version INTERFACE "${CMAKE_BINARY_DIR}/generated")
add_library(tovrin::version ALIAS tovrin_version)

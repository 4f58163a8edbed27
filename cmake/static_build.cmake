# keldrun_static: the release build (cmake/release.cmake, as scripts/release
# makes it) inside the development build, in static/, with the stand-ins
# built the same way, for the test that runs the shipped executable in an
# empty root. Rebuilt with every build so that the test never runs a stale
# copy; only what changed is compiled again.
include(ExternalProject)
include(CheckCXXSourceCompiles)

# Some distributions install no static C library by default; the
# development build must still build there, without the release tests.
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
check_cxx_source_compiles("#include <string>\nint main() { return std::string(\"x\").size() - 1; }"
                          KELDRUN_CAN_LINK_STATIC)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT KELDRUN_CAN_LINK_STATIC)
  message(STATUS "No static C and C++ libraries (Debian: libc6-dev): the release build and "
                 "its tests are left out")
  return()
endif()

set(KELDRUN_STATIC_BUILD_JOBS 2 CACHE STRING
    "Parallel jobs of the static build, which runs beside the main build's own")
set(KELDRUN_STATIC_DIR ${CMAKE_BINARY_DIR}/static)
# Its output goes to a log under static-steps/, shown when it fails.
set(static_logs LOG_CONFIGURE ON LOG_BUILD ON)
if(NOT CMAKE_VERSION VERSION_LESS 3.19)
  list(APPEND static_logs LOG_OUTPUT_ON_FAILURE ON)
endif()
ExternalProject_Add(keldrun_static
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${KELDRUN_STATIC_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/static-steps
  CMAKE_ARGS -C ${CMAKE_SOURCE_DIR}/cmake/release.cmake
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
             -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${KELDRUN_STATIC_BUILD_JOBS}
                --target keldrun vboxstub_manage vboxstub_vm kavro-client
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  ${static_logs})

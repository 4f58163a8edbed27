# The release build's settings, read with `cmake -C`: keldrun optimised and
# linked statically into one file, without tests or benchmarks.
# scripts/release and the development build's copy of the release build
# (cmake/static_build.cmake) both start from here, so that the empty-root
# test runs what a project ships. FORCE: a build directory configured before
# with other settings is brought back to these.
set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
set(KELDRUN_STATIC ON CACHE BOOL "" FORCE)
set(KELDRUN_TESTS OFF CACHE BOOL "" FORCE)
set(KELDRUN_BENCH OFF CACHE BOOL "" FORCE)
set(KELDRUN_FUZZ OFF CACHE BOOL "" FORCE)
set(KELDRUN_SANITIZE "" CACHE STRING "" FORCE)

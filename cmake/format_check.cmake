# format-check: clang-format --dry-run --Werror over the project's own C++
# sources with the root's .clang-format; it fails on the first file that is
# not formatted. Without clang-format the target says so and fails.
file(GLOB_RECURSE KELDRUN_FORMAT_SOURCES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}
     ${CMAKE_SOURCE_DIR}/wrapper/*.cpp ${CMAKE_SOURCE_DIR}/wrapper/*.h
     ${CMAKE_SOURCE_DIR}/vm/*.cpp ${CMAKE_SOURCE_DIR}/vm/*.h
     ${CMAKE_SOURCE_DIR}/floppyio/*.cpp ${CMAKE_SOURCE_DIR}/floppyio/*.h
     ${CMAKE_SOURCE_DIR}/api/*.cpp ${CMAKE_SOURCE_DIR}/api/*.h
     ${CMAKE_SOURCE_DIR}/init_data/*.cpp ${CMAKE_SOURCE_DIR}/init_data/*.h
     ${CMAKE_SOURCE_DIR}/lib/*.cpp ${CMAKE_SOURCE_DIR}/lib/*.h
     ${CMAKE_SOURCE_DIR}/tools/*.cpp ${CMAKE_SOURCE_DIR}/tools/*.h
     ${CMAKE_SOURCE_DIR}/standins/*.cpp ${CMAKE_SOURCE_DIR}/standins/*.h
     ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.h
     ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.h
     ${CMAKE_SOURCE_DIR}/fuzz/*.cpp ${CMAKE_SOURCE_DIR}/fuzz/*.h)
# Recorded VirtualBox texts are fixtures, not our code.
list(FILTER KELDRUN_FORMAT_SOURCES EXCLUDE REGEX "^tests/fixtures/")

find_program(KELDRUN_CLANG_FORMAT NAMES clang-format)
if(KELDRUN_CLANG_FORMAT)
  add_custom_target(format-check
    COMMAND ${KELDRUN_CLANG_FORMAT} --dry-run --Werror ${KELDRUN_FORMAT_SOURCES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Checking the format of the project's sources"
    VERBATIM)
else()
  add_custom_target(format-check
    COMMAND ${CMAKE_COMMAND} -E echo
            "format-check: clang-format was not found; install it (Debian: apt-get install clang-format) and configure again"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# Build helpers shared by every folder: one library per source folder, one
# test executable per test file, one target per benchmark and fuzz file.

# keldrun_library(NAME DIR DEPS...): a static library of DIR/*.cpp (main.cpp
# excluded), or an interface target while the folder has no sources yet.
function(keldrun_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

find_package(Threads REQUIRED)

# Every test knows where the build put the stand-ins and where fixtures live.
set(KELDRUN_TEST_DEFINITIONS
    KELDRUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KELDRUN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KELDRUN_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")

# keldrun_tests(DIR LIBS...): each DIR/*_test.cpp becomes one GoogleTest
# executable, labelled with DIR, its cases registered with CTest.
function(keldrun_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${dir}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE ${KELDRUN_TEST_DEFINITIONS})
    if(TARGET keldrun_tools)
      add_dependencies(${target} keldrun_tools)
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS ${dir} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

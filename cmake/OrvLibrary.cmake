# orv_library(<name> DEPS <targets...> [TEST_DEPS <targets...>] [PREFIX_TESTS])
#   One static library per directory: every .cpp below src/ is part of it, include/ is public.
#   PREFIX_TESTS names each CTest case after its file ("h3_framing_test.Suite.Case"), so that
#   `ctest -R <file stem>` selects one test file.
# Every tests/*_test.cpp becomes its own GoogleTest executable, so that one library's test files
# build and fail independently of each other.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

function(orv_library name)
  cmake_parse_arguments(ARG "PREFIX_TESTS" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  # Program entries live under src/bin/ and are built by the directory itself.
  list(FILTER srcs EXCLUDE REGEX "/src/bin/")
  if(NOT srcs)
    # A library whose sources have not landed yet still links.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${name}_${stem})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    # Tests that start threads also run in the ThreadSanitizer build (label "threads").
    set(prefix "")
    if(ARG_PREFIX_TESTS)
      set(prefix "${stem}.")
    endif()
    file(STRINGS ${t} thread_hits REGEX "std::j?thread|io_context|thread_pool")
    if(thread_hits)
      set_property(GLOBAL APPEND PROPERTY ORV_THREAD_TESTS ${exe})
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS threads)
    else()
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

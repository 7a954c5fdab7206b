# orv_library(<name> DEPS <targets...> [TEST_DEPS <targets...>] [THREAD_TESTS <test file stems...>]
#             [PREFIX_TESTS] [UNITY])
#   One static library per directory: every .cpp below src/ is part of it, include/ is public.
#   UNITY compiles the library's sources a batch at a time (a CMake unity build, with ORV_UNITY on):
#   most of a source file's compile time is spent in the headers it shares with its neighbours
#   (the standard library, fmt, Asio), so a batch costs little more than one file. It needs the
#   file-local names (anonymous namespaces, static functions) of the library's sources to be
#   distinct from each other; a clash is a compile error in the batch, not a silent change. Each
#   source's diagnostic pragmas stay its own (push/pop around it); a source that draws a false
#   warning only in a batch (GCC's -Wmaybe-uninitialized follows inlining) is left out of the
#   batches with SKIP_UNITY_BUILD_INCLUSION.
#   PREFIX_TESTS names each CTest case after its file ("h3_framing_test.Suite.Case"), so that
#   `ctest -R <file stem>` selects one test file.
#   THREAD_TESTS lists the test files whose tests start threads, themselves or through a fixture
#   (a server on loopback, a runtime, a worker): they carry the CTest label "threads" and also run
#   in the ThreadSanitizer build (`make test-tsan`). The list is checked where the threads are
#   started: in the plain build every test executable counts the threads it starts, and a test of
#   a file not on the list that starts any fails, naming this list (tests/support/thread_label_check.cpp).
# Every tests/*_test.cpp becomes its own GoogleTest executable, so that one library's test files
# build and fail independently of each other.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
option(ORV_UNITY "compile the libraries that allow it in batches of sources (unity build)" ON)
include(GoogleTest)

# The thread count check, in builds without a sanitizer runtime of its own.
if(NOT ORV_TSAN AND NOT ORV_SANITIZE AND NOT ORV_FUZZ AND NOT TARGET orv_thread_label_check)
  add_library(orv_thread_label_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/thread_label_check.cpp)
  target_link_libraries(orv_thread_label_check PUBLIC ${CMAKE_DL_LIBS})
endif()

function(orv_library name)
  cmake_parse_arguments(ARG "PREFIX_TESTS;UNITY" "" "DEPS;TEST_DEPS;THREAD_TESTS" ${ARGN})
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
  if(ARG_UNITY AND ORV_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                          UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
                          UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
    # In a batch every source is an included file, so GCC takes a class with a member of a
    # file-local type for one in a header.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # A listed file that does not exist is a typo that would silently drop the label.
  foreach(listed ${ARG_THREAD_TESTS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${listed}.cpp)
      message(FATAL_ERROR "THREAD_TESTS of ${name}: no file tests/${listed}.cpp")
    endif()
  endforeach()
  file(RELATIVE_PATH lists_file ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${name}_${stem})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET orv_thread_label_check)
      target_link_libraries(${exe} PRIVATE orv_thread_label_check)
    endif()
    set(prefix "")
    if(ARG_PREFIX_TESTS)
      set(prefix "${stem}.")
    endif()
    if(stem IN_LIST ARG_THREAD_TESTS)
      set_property(GLOBAL APPEND PROPERTY ORV_THREAD_TESTS ${exe})
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 LABELS threads ENVIRONMENT "ORV_THREAD_LABEL=threads")
    else()
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 ENVIRONMENT "ORV_THREAD_LABEL=none:${lists_file}:${stem}")
    endif()
  endforeach()
endfunction()

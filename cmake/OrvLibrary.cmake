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
#   Test files are built into few executables: with ORV_TEST_UNITY on, a library's test files go into
#   one executable for those on THREAD_TESTS and one for the rest (<name>_thread_tests, <name>_tests),
#   compiled in batches of ORV_TEST_BATCH files like UNITY above. Most of a test file's compile time
#   is GoogleTest's, the standard library's and the fixtures' templates, instantiated and compiled
#   once per batch instead of once per file. Each test file wraps what follows its includes in a
#   namespace named after it (<stem>_file), so that its helpers and using-directives stay its own
#   in a batch. A file keeps an executable of its own (<name>_<stem>, as with ORV_TEST_UNITY off)
#   when its library has PREFIX_TESTS (CTest names carry the file). The files that replace the
#   global allocation functions (alloc_counter.hpp) go into a third executable, <name>_alloc_tests,
#   as one batch: a program holds those functions once, and only these tests pay for counting.
#   CTest still lists and runs every test case on its own, under the same name.
#   orv_test_executable(<var> <name> <stem>) gives the executable that holds tests/<stem>.cpp.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
option(ORV_UNITY "compile the libraries that allow it in batches of sources (unity build)" ON)
option(ORV_TEST_UNITY "build each library's test files into two executables, compiled in batches" ${ORV_UNITY})
set(ORV_TEST_BATCH 8 CACHE STRING "test files per compiled batch with ORV_TEST_UNITY")
include(GoogleTest)

# The thread count check, in builds without a sanitizer runtime of its own.
if(NOT ORV_TSAN AND NOT ORV_SANITIZE AND NOT ORV_FUZZ AND NOT TARGET orv_thread_label_check)
  add_library(orv_thread_label_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/thread_label_check.cpp)
  target_link_libraries(orv_thread_label_check PUBLIC ${CMAKE_DL_LIBS} GTest::gtest)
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
  # Which executable each test file goes into.
  set(groups)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(own OFF)
    set(replaces_new "")
    if(ARG_PREFIX_TESTS OR NOT ORV_TEST_UNITY)
      set(own ON)
    else()
      file(STRINGS ${t} replaces_new REGEX "^#include \"alloc_counter.hpp\"")
      if(replaces_new AND stem IN_LIST ARG_THREAD_TESTS)
        set(own ON)
      endif()
    endif()
    if(own)
      set(exe ${name}_${stem})
    elseif(replaces_new)
      set(exe ${name}_alloc_tests)
      set(one_batch_${exe} ON)
    elseif(stem IN_LIST ARG_THREAD_TESTS)
      set(exe ${name}_thread_tests)
    else()
      set(exe ${name}_tests)
    endif()
    if(NOT exe IN_LIST groups)
      list(APPEND groups ${exe})
      set(files_${exe})
      set(stem_${exe} "")
    endif()
    list(APPEND files_${exe} ${t})
    if(own)
      set(stem_${exe} ${stem})
    endif()
    set(thread_${exe} OFF)
    if(stem IN_LIST ARG_THREAD_TESTS)
      set(thread_${exe} ON)
    endif()
    set_property(GLOBAL PROPERTY ORV_TEST_EXE_${name}_${stem} ${exe})
  endforeach()
  foreach(exe ${groups})
    add_executable(${exe} ${files_${exe}})
    list(LENGTH files_${exe} nfiles)
    set(batch ${ORV_TEST_BATCH})
    if(one_batch_${exe})
      # The files that replace the allocation functions share one batch, which includes
      # alloc_counter.hpp (and so defines them) once.
      set(batch 0)
    endif()
    if(nfiles GREATER 1)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch}
                            UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
                            UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
      target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET orv_thread_label_check)
      target_link_libraries(${exe} PRIVATE orv_thread_label_check)
    endif()
    set(prefix "")
    if(ARG_PREFIX_TESTS)
      set(prefix "${stem_${exe}}.")
    endif()
    if(thread_${exe})
      set_property(GLOBAL APPEND PROPERTY ORV_THREAD_TESTS ${exe})
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 LABELS threads ENVIRONMENT "ORV_THREAD_LABEL=threads")
    else()
      # An executable of several files leaves the file to the check, which asks GoogleTest.
      gtest_discover_tests(${exe} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 ENVIRONMENT "ORV_THREAD_LABEL=none:${lists_file}:${stem_${exe}}")
    endif()
  endforeach()
endfunction()

function(orv_test_executable var name stem)
  get_property(exe GLOBAL PROPERTY ORV_TEST_EXE_${name}_${stem})
  set(${var} ${exe} PARENT_SCOPE)
endfunction()

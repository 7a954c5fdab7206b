# Runs velk-loopback twice with the same arguments: both runs must end "ok" and print the same
# figures and trace hash (server CPU time aside), or the seed does not decide everything.
# Usage: cmake -DEXE=<velk-loopback> "-DARGS=<arguments>" -P same_twice.cmake
separate_arguments(args UNIX_COMMAND "${ARGS}")
foreach(i 1 2)
  execute_process(COMMAND ${EXE} ${args} OUTPUT_VARIABLE out${i} RESULT_VARIABLE rc${i})
  string(REGEX REPLACE "server_cpu_ms=[0-9.]+ " "" out${i} "${out${i}}")
endforeach()
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "a run failed:\n${out1}${out2}")
endif()
if(NOT out1 STREQUAL out2)
  message(FATAL_ERROR "two runs of one seed differ:\n${out1}${out2}")
endif()
message(STATUS "${out1}")

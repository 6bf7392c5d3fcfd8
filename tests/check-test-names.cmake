# Fails when a name in NAMES (Suite.Test, :-separated) is not one of PROGRAM's
# GoogleTest tests: a misspelt or renamed test would otherwise run nowhere.
#   cmake -DPROGRAM=... -DNAMES=... -P check-test-names.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed:\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(tests "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ \t]*#.*|[ \t]+$" "" line "${line}")
  if(line MATCHES "^([A-Za-z0-9_/]+\\.)$")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$")
    list(APPEND tests ${suite}${CMAKE_MATCH_1})
  endif()
endforeach()
string(REPLACE ":" ";" names "${NAMES}")
foreach(name IN LISTS names)
  if(NOT name IN_LIST tests)
    message(FATAL_ERROR "tests/CMakeLists.txt names ${name}, which is no test of "
                        "${PROGRAM} (--gtest_list_tests lists them)")
  endif()
endforeach()

# One scenario's result as the guest reported it: PASS on the first line, or
# the test fails with what the scenario said.
if(NOT EXISTS "${RESULT}")
  message(FATAL_ERROR "no result for this scenario: the guest did not report it "
                      "(see ${CONSOLE})")
endif()
file(READ "${RESULT}" text)
string(REGEX MATCH "^[A-Z]+" verdict "${text}")
string(REGEX REPLACE "^[A-Z]+\n" "" said "${text}")
message("${said}")
if(NOT verdict STREQUAL "PASS")
  message(FATAL_ERROR "the scenario failed in the guest")
endif()

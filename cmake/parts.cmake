# The parts beside the game, and the Debian package that brings what each needs.
# The game itself needs only CMake and a C++20 compiler, so a part whose package is
# missing is left out with one line naming the package, and the build goes on. With
# TESSELBOX_REQUIRE_ALL a missing package fails configure instead: the test command
# uses it, since a suite that passes by leaving a part out has tested nothing there.
# -DCMAKE_DISABLE_FIND_PACKAGE_<name>=ON hides a package, as on a machine without it.
option(TESSELBOX_REQUIRE_ALL "Fail configure when a part's package is missing" OFF)

function(tesselbox_left_out what package)
  if(TESSELBOX_REQUIRE_ALL)
    message(SEND_ERROR "TESSELBOX_REQUIRE_ALL is on and the ${what} would be left out: "
                       "install the Debian package ${package}")
  else()
    message(STATUS "Leaving out the ${what}: install the Debian package ${package}")
  endif()
endfunction()

find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  tesselbox_left_out("verifier and report" nlohmann-json3-dev)
endif()

# bash-completion's own CMake file says where it loads completions from.
find_package(bash-completion CONFIG QUIET)
if(NOT bash-completion_FOUND)
  tesselbox_left_out("bash completion" bash-completion)
endif()

if(TESSELBOX_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND AND NOT GTEST_FOUND)
    tesselbox_left_out("unit tests" libgtest-dev)
  endif()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND)
    tesselbox_left_out("documentation and packaging tests" python3)
  endif()
  # Tools the tests run; without them those checks skip rather than fail.
  foreach(tool strace:strace groff:groff-base man:man-db chromium:chromium node:nodejs npm:npm)
    string(REPLACE ":" ";" tool ${tool})
    list(GET tool 0 program)
    list(GET tool 1 package)
    find_program(TESSELBOX_${program} ${program})
    if(NOT TESSELBOX_${program})
      tesselbox_left_out("tests that run ${program}" ${package})
    endif()
  endforeach()
endif()

# Registers a GoogleTest program with ctest as one test per test group (all
# the tests of one fixture, e.g. "MediaFilelistPageTest"), run as
# "PROGRAM --gtest_filter=GROUP.*": one process per group instead of one per
# test. A start of a test program under the sanitizers costs more than most
# tests; per group the suites take about a third of the processor time, and
# the groups still run in parallel.
#
# ravo_add_gtest_groups(TARGET ENVIRONMENT) in a CMakeLists.txt lists the
# program's groups when ctest runs and the program is newer than the list.

set(RAVO_GTEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ravo_add_gtest_groups target environment)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups")
  string(CONCAT include_content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${base}.cmake\" OR\n"
    "     NOT \"${base}.cmake\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\")\n"
    "    include(\"${RAVO_GTEST_GROUPS_SCRIPT}\")\n"
    "    ravo_write_gtest_groups([==[$<TARGET_FILE:${target}>]==] [==[${base}.cmake]==] [==[${environment}]==])\n"
    "  endif()\n"
    "  include(\"${base}.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Runs at ctest time (script mode).
function(ravo_write_gtest_groups executable ctest_file environment)
  execute_process(COMMAND "${executable}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result
    TIMEOUT 120)
  if(NOT result EQUAL 0)
    # A test that fails with the reason, rather than a silently empty suite.
    get_filename_component(name "${executable}" NAME)
    file(WRITE "${ctest_file}"
      "add_test([==[${name}_cannot_list_its_tests]==] [==[${executable}]==] --gtest_list_tests)\n")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  set(group "")
  set(count 0)
  foreach(line IN LISTS lines ITEMS "<end>.")
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      if(NOT group STREQUAL "")
        # A group gets the time of its tests, one minute each, within bounds.
        math(EXPR timeout "${count} * 60")
        if(timeout LESS 300)
          set(timeout 300)
        elseif(timeout GREATER 1200)
          set(timeout 1200)
        endif()
        string(APPEND content
          "add_test([==[${group}]==] [==[${executable}]==] [==[--gtest_filter=${group}.*]==])\n"
          "set_tests_properties([==[${group}]==] PROPERTIES ENVIRONMENT [==[${environment}]==] TIMEOUT ${timeout})\n")
      endif()
      set(group "${CMAKE_MATCH_1}")
      set(count 0)
    elseif(line MATCHES "^  [^ ]")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  file(WRITE "${ctest_file}" "${content}")
endfunction()

# Compares the dynamic symbols that the shared object defines with the public
# functions: the three of the library frame and vantri_<name> for each filter
# of FILTER_LIST (src/filters/filter_list.h). Sanitizer builds add their own
# instrumentation symbols (all starting with "__"), which are set aside.
set(expected vantri_cleanup vantri_init vantri_last_error)
# Read whole: each entry's line ends in a backslash, which a CMake list
# would take as escaping the separator after it.
file(READ ${FILTER_LIST} text)
string(REGEX MATCHALL "\n *X\\([a-z0-9_]+," entries "${text}")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "\n *X\\(([a-z0-9_]+)," "vantri_\\1" name "${entry}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH entries filter_count)
if(filter_count EQUAL 0)
  message(FATAL_ERROR "no filters found in ${FILTER_LIST}")
endif()
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^__")
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
list(LENGTH expected count)
message(STATUS "exactly the ${count} public functions are exported")

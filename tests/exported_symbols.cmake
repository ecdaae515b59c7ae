# Compares the dynamic symbols that the shared object defines with the twelve
# public functions. Sanitizer builds add their own instrumentation symbols
# (all starting with "__"), which are set aside.
set(expected
  vantri_blur vantri_cleanup vantri_denoise vantri_edge_detect vantri_emboss
  vantri_init vantri_kernel vantri_last_error vantri_oil_paint vantri_pixelate
  vantri_sharpen vantri_vignette)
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
message(STATUS "exactly the twelve public functions are exported")

# Turns one scdoc source into a man page and its gzip-compressed copy:
#   cmake -DSCDOC=scdoc -DSOURCE=page.scd -DOUTPUT=page.1 [-DDATE_EPOCH=seconds] -P man_page.cmake
# DATE_EPOCH fixes the date in the page's footer, so that a build is reproducible.
if(DEFINED DATE_EPOCH AND NOT DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${DATE_EPOCH}")
endif()
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${OUTPUT}.tmp"
                ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${error}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
# -n leaves the name and time out of the gzip header.
execute_process(COMMAND gzip -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()

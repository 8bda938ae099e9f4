# cmake -DSCDOC=... -DSOURCE=page.scd -DOUTPUT=page -P scdoc_render.cmake
#
# Runs scdoc on SOURCE into OUTPUT. scdoc turns hyphenation off before the
# .TH line, and groff's man macros turn it on again in .TH, which would break
# program names and paths at the end of a line; so hyphenation is turned off
# once more right after .TH.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${errors}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
if(NOT roff MATCHES "\n\\.TH [^\n]*\n\\.nh\n")
  message(FATAL_ERROR "scdoc gave no .TH line for ${SOURCE}")
endif()
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(WRITE ${OUTPUT} "${roff}")

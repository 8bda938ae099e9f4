# The manual page sumora(7), written in scdoc and turned into roff at build
# time. It is built by default when scdoc is found (Debian: scdoc).
find_program(SUMORA_SCDOC scdoc)
if(SUMORA_SCDOC)
  set(scdoc_found ON)
else()
  set(scdoc_found OFF)
endif()
option(SUMORA_MANPAGE "Build and install the manual page sumora(7) (needs scdoc)" ${scdoc_found})
if(SUMORA_MANPAGE AND NOT scdoc_found)
  message(FATAL_ERROR "SUMORA_MANPAGE=ON needs scdoc (Debian: scdoc)")
endif()

if(SUMORA_MANPAGE)
  message(STATUS "Sumora manual page sumora(7): built, with ${SUMORA_SCDOC}")
  set(SUMORA_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/man/sumora.7.scd)
  set(SUMORA_MANPAGE_FILE ${PROJECT_BINARY_DIR}/man/sumora.7)
  add_custom_command(
    OUTPUT ${SUMORA_MANPAGE_FILE}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SUMORA_SCDOC} -DSOURCE=${SUMORA_MANPAGE_SOURCE}
            -DOUTPUT=${SUMORA_MANPAGE_FILE} -P ${PROJECT_SOURCE_DIR}/cmake/scdoc_render.cmake
    DEPENDS ${SUMORA_MANPAGE_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/scdoc_render.cmake
    COMMENT "Rendering man/sumora.7.scd with scdoc"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${SUMORA_MANPAGE_FILE})
  install(FILES ${SUMORA_MANPAGE_FILE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
elseif(scdoc_found)
  message(STATUS "Sumora manual page sumora(7): off (SUMORA_MANPAGE=OFF)")
else()
  message(STATUS "Sumora manual page sumora(7): off, scdoc not found (Debian: scdoc)")
endif()

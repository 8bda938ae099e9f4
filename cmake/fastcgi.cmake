# The FastCGI responders: the five handlers behind Sumora's own event-driven
# responder (fastcgi/), resident, many connections per process.
# They need nothing beyond the C library and are linked as the CGI programs
# are (static on musl where it is installed).
option(SUMORA_FASTCGI "Build the FastCGI responders" ON)
# The pool's figures, and the status and ping paths that show them: OFF
# builds responders that count nothing (what bench/responder.sh compares).
option(SUMORA_FCGI_METRICS "Count the responders' figures and answer their status path" ON)
if(NOT SUMORA_FCGI_METRICS)
  add_compile_definitions(SUMORA_FCGI_METRICS=0)
endif()
if(SUMORA_FASTCGI)
  message(STATUS "Sumora FastCGI responders: built")
else()
  message(STATUS "Sumora FastCGI responders: off (SUMORA_FASTCGI=OFF)")
endif()

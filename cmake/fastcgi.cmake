# The FastCGI responders: the five handlers behind Sumora's own event-driven
# responder (fastcgi/), resident, many connections per process.
# They need nothing beyond the C library and are linked as the CGI programs
# are (static on musl where it is installed).
option(SUMORA_FASTCGI "Build the FastCGI responders" ON)
if(SUMORA_FASTCGI)
  message(STATUS "Sumora FastCGI responders: built")
else()
  message(STATUS "Sumora FastCGI responders: off (SUMORA_FASTCGI=OFF)")
endif()

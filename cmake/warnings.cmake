# Warnings for every target of the project. Turning them into errors is left
# to the CI preset (CMAKE_COMPILE_WARNING_AS_ERROR), not hard-coded here.
add_library(sumora_warnings INTERFACE)
target_compile_options(sumora_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wformat=2 -Wcast-qual)

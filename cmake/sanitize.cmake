# SUMORA_SANITIZE builds every target, the five programs included, with ASan
# and UBSan against glibc; any report ends the run with a failure.
add_library(sumora_sanitize INTERFACE)
if(SUMORA_SANITIZE)
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(sumora_sanitize INTERFACE ${sanitizers})
  target_link_options(sumora_sanitize INTERFACE ${sanitizers})
endif()

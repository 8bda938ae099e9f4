# The programs live for one request each, so their whole cost is process
# start-up. A static binary on musl starts without loading or relocating
# libraries and without glibc's CPU feature probing, which makes it several
# times cheaper per request than the default dynamic build.
#
# The code is C++ compiled against musl's own headers (no libstdc++ header is
# used) and linked by hand with musl's start files, so neither the C++
# runtime nor glibc ends up in the binary. Without musl the programs are
# linked statically against glibc instead; SUMORA_STATIC=OFF or a sanitizer
# build links them dynamically.

set(SUMORA_LINK_MODE dynamic)
if(SUMORA_STATIC AND NOT SUMORA_SANITIZE)
  # Debian's musl-dev of each architecture sits in a folder named after the
  # target's glibc triplet with the C library part swapped: x86_64-linux-gnu
  # gives x86_64-linux-musl, aarch64-linux-gnu aarch64-linux-musl and
  # arm-linux-gnueabihf arm-linux-musleabihf. CMake reads the triplet from the
  # compiler, so a cross build finds the target's musl, not the host's.
  set(musl_triplet ${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT musl_triplet)
    set(musl_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
  string(REGEX REPLACE "-linux-gnu" "-linux-musl" musl_triplet ${musl_triplet})
  set(SUMORA_MUSL_PREFIX /usr/lib/${musl_triplet} CACHE PATH "musl's library folder")
  set(SUMORA_MUSL_INCLUDE /usr/include/${musl_triplet} CACHE PATH "musl's header folder")
  if(EXISTS ${SUMORA_MUSL_PREFIX}/libc.a AND EXISTS ${SUMORA_MUSL_INCLUDE}/stdio.h)
    set(SUMORA_LINK_MODE musl)
  else()
    set(SUMORA_LINK_MODE glibc-static)
  endif()
endif()
# A distribution package must not fall back to static glibc (Debian forbids
# it, and glibc's static start-up is what the musl link avoids), so a
# packager asks for musl and gets a configure error without it.
if(SUMORA_REQUIRE_MUSL AND NOT SUMORA_LINK_MODE STREQUAL "musl")
  message(FATAL_ERROR "SUMORA_REQUIRE_MUSL is set, but the programs would be linked: "
                      "${SUMORA_LINK_MODE}. Install the target's musl-dev (${SUMORA_MUSL_PREFIX}/libc.a "
                      "and ${SUMORA_MUSL_INCLUDE}/stdio.h), keep SUMORA_STATIC on and SUMORA_SANITIZE off.")
endif()
if(SUMORA_STATIC_PIE AND NOT SUMORA_LINK_MODE STREQUAL "musl")
  message(FATAL_ERROR "SUMORA_STATIC_PIE needs the static musl link (linked: ${SUMORA_LINK_MODE})")
endif()
if(SUMORA_LINK_MODE STREQUAL "musl" AND SUMORA_STATIC_PIE)
  message(STATUS "Sumora programs are linked: musl, static PIE")
else()
  message(STATUS "Sumora programs are linked: ${SUMORA_LINK_MODE}")
endif()

# Code that may run inside the programs: C-style C++ with no runtime support.
add_library(sumora_program_flags INTERFACE)
target_compile_features(sumora_program_flags INTERFACE cxx_std_17)
target_compile_options(sumora_program_flags INTERFACE
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)
target_link_libraries(sumora_program_flags INTERFACE sumora_warnings sumora_sanitize)

if(NOT SUMORA_LINK_MODE STREQUAL "dynamic")
  # A static program's start-up is mostly page faults: every page the loader
  # maps and the program touches costs one. Dropping unused code and unwind
  # tables and keeping headers, read-only data and code in one segment
  # (noseparate-code) saves a few pages per run, about 3% of a request's
  # wall time. RELRO stays: it costs next to nothing.
  target_compile_options(sumora_program_flags INTERFACE
    -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables)
  target_link_options(sumora_program_flags INTERFACE
    -Wl,--gc-sections -Wl,-z,noseparate-code)
endif()

if(SUMORA_LINK_MODE STREQUAL "musl")
  # The compiler's own freestanding headers (stddef.h, stdarg.h) come from its
  # resource folder; everything else from musl.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                    OUTPUT_VARIABLE compiler_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(compiler_include ${compiler_resource_dir}/include)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # Start files and libgcc come from GCC, which musl-gcc links with as well:
  # the target's GCC, so they are asked of the compiler that builds (a cross
  # compiler's, not the host's gcc's).
  # A static PIE starts from musl's self-relocating rcrt1.o and GCC's
  # position-independent crtbeginS.o/crtendS.o: the kernel then loads each
  # run at a random address, at the cost of applying the program's few
  # relative relocations at start-up.
  # clang carries no GCC start files of its own: it is asked where the GCC
  # installation it found keeps them, through the same option.
  set(sumora_gcc_driver ${CMAKE_CXX_COMPILER})
  foreach(name crtbeginT.o crtend.o crtbeginS.o crtendS.o libgcc.a)
    execute_process(COMMAND ${sumora_gcc_driver} -print-file-name=${name}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(MAKE_C_IDENTIFIER ${name} var)
    set(gcc_${var} ${path})
  endforeach()
  target_compile_options(sumora_program_flags INTERFACE
    -nostdinc "SHELL:-isystem ${SUMORA_MUSL_INCLUDE}" "SHELL:-isystem ${compiler_include}")
  if(SUMORA_STATIC_PIE)
    target_compile_options(sumora_program_flags INTERFACE -fPIE)
  endif()
endif()

# Applies the chosen link to one program target.
function(sumora_link_program target)
  if(SUMORA_LINK_MODE STREQUAL "musl")
    set(m ${SUMORA_MUSL_PREFIX})
    if(SUMORA_STATIC_PIE)
      # --no-dynamic-linker keeps the linker from adding an interpreter; GCC
      # passes it for -static-pie on most targets, but Debian's arm GCC 12
      # does not, and the program then wants /lib/ld-linux-armhf.so.3.
      target_link_options(${target} PRIVATE -static-pie -nostdlib -Wl,--no-dynamic-linker
        ${m}/rcrt1.o ${m}/crti.o ${gcc_crtbeginS_o})
      set(end_files ${gcc_crtendS_o} ${m}/crtn.o)
    else()
      target_link_options(${target} PRIVATE -static -nostdlib
        ${m}/crt1.o ${m}/crti.o ${gcc_crtbeginT_o})
      set(end_files ${gcc_crtend_o} ${m}/crtn.o)
    endif()
    # Libraries and end files must follow the objects on the link line.
    # libc by its path: for -static-pie, Debian's arm GCC does not tell the
    # linker to link statically, and -lc would find musl's libc.so. libc and
    # libgcc in one group: on arm, libgcc's division helpers call back into
    # libc (__aeabi_ldiv0 needs raise).
    target_link_libraries(${target} PRIVATE
      "-Wl,--start-group" ${m}/libc.a ${gcc_libgcc_a} "-Wl,--end-group" ${end_files})
  elseif(SUMORA_LINK_MODE STREQUAL "glibc-static")
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# A cross build runs its tests through qemu-user-static, called directly (no
# binfmt_misc needed): CMAKE_CROSSCOMPILING_EMULATOR starts the test programs
# (and GoogleTest's discovery of their tests) under it, and SUMORA_EMULATOR
# holds the same command as one string for the tests that start the CGI
# programs themselves. Debian's cross build (dpkg-buildpackage -a) and the
# toolchain files in cmake/toolchain/ both end up here.
set(SUMORA_EMULATOR "")
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # qemu names its user-mode emulators after the CPU family: the first part
    # of the target's triplet (aarch64-linux-gnu, arm-linux-gnueabihf).
    string(REGEX REPLACE "-.*" "" qemu_cpu "${CMAKE_LIBRARY_ARCHITECTURE}")
    string(REGEX REPLACE "^i[3-6]86$" "i386" qemu_cpu "${qemu_cpu}")
    find_program(SUMORA_QEMU qemu-${qemu_cpu}-static)
    if(SUMORA_QEMU)
      # The test programs link the target's glibc and libstdc++: the cross
      # toolchain's copies under /usr/TRIPLET, loader and libraries alike.
      # LD_LIBRARY_PATH keeps the loader to them: where the target's own
      # libc6 is installed too (a cross package build installs it), the
      # loader would otherwise take that libc from ld.so.cache, and a loader
      # and a libc of two builds fail in odd ways (a forked child spins).
      set(emulator ${SUMORA_QEMU})
      set(cross_root /usr/${CMAKE_LIBRARY_ARCHITECTURE})
      if(IS_DIRECTORY ${cross_root}/lib)
        list(APPEND emulator -L ${cross_root} -E LD_LIBRARY_PATH=${cross_root}/lib)
      endif()
      set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator} CACHE STRING "Runs the target's programs here" FORCE)
    elseif(BUILD_TESTING)
      message(FATAL_ERROR "Cross-compiling the tests needs qemu-${qemu_cpu}-static "
                          "(Debian: qemu-user-static), or configure with BUILD_TESTING=OFF")
    endif()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " SUMORA_EMULATOR)
  message(STATUS "Sumora tests run under: ${SUMORA_EMULATOR}")
endif()

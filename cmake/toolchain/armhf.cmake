# Cross build for 32-bit ARM with hardware floating point (Debian armhf,
# ARMv7) with Debian's cross compiler (crossbuild-essential-armhf) and
# musl-dev:armhf; the tests run under qemu-user-static (see cmake/cross.cmake).
# Used by the release-armhf preset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

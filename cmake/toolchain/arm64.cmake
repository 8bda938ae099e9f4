# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compiler
# (crossbuild-essential-arm64) and musl-dev:arm64; the tests run under
# qemu-user-static (see cmake/cross.cmake). Used by the release-arm64 preset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

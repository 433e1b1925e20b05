# SPDX-License-Identifier: MIT
# Cross build for arm64 (aarch64) Linux on a Debian x86-64 machine:
#   sudo scripts/setup.sh arm64
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DTORVE_STANDIN_PROGRAM=$PWD/build/standin/zirk_standin
# Debian's cross compiler, the arm64 libraries installed beside the native ones
# (multiarch), and simdjson's arm64 development files, which cannot be installed
# beside the native ones, unpacked into a directory of their own. Programs and
# tests run under qemu-aarch64-static, which finds the arm64 libraries in their
# multiarch directories (no -L: a sysroot prefix mixes two C libraries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(TORVE_ARM64_SIMDJSON "/opt/torve-arm64/simdjson" CACHE PATH
    "Where scripts/setup.sh arm64 unpacked simdjson's arm64 development files")
set(simdjson_DIR "${TORVE_ARM64_SIMDJSON}/usr/lib/aarch64-linux-gnu/cmake/simdjson"
    CACHE PATH "simdjson's CMake files for arm64")

# pkg-config, where anything asks it, answers for arm64.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Third-party libraries. Debian packages are listed in scripts/setup-deps;
# on macOS the same libraries come from Homebrew and BLAS from Accelerate.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU 70 REQUIRED COMPONENTS uc)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy libhwy-contrib)

# On 64-bit Arm the kernels run on NEON. Highway's SVE targets are left out: their vectors
# are sizeless types, which the kernels' arrays of accumulators cannot hold, and Apple
# silicon has no SVE.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  add_compile_definitions("HWY_DISABLED_TARGETS=(HWY_SVE|HWY_SVE2|HWY_SVE_256|HWY_SVE2_128)")
endif()

# CBLAS: Accelerate on Apple platforms, OpenBLAS elsewhere. The tensor layer runs the BLAS
# single-threaded on its own threads, from several threads at once, so on Debian it takes
# the pthread build, which is safe for concurrent calls, and not the OpenMP build, whose
# thread team would compete with the layer's threads.
add_library(tolvan_cblas INTERFACE)
if(APPLE)
  target_link_libraries(tolvan_cblas INTERFACE "-framework Accelerate")
  target_compile_definitions(tolvan_cblas INTERFACE TOLVAN_USE_ACCELERATE=1 ACCELERATE_NEW_LAPACK=1)
else()
  set(openblas_pthread "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread/pkgconfig")
  if(EXISTS "${openblas_pthread}")
    set(ENV{PKG_CONFIG_PATH} "${openblas_pthread}:$ENV{PKG_CONFIG_PATH}")
  endif()
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
  target_link_libraries(tolvan_cblas INTERFACE PkgConfig::OPENBLAS)
endif()

if(TOLVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

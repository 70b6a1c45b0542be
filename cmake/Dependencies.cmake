# Third-party libraries. Debian packages are listed in scripts/setup-deps;
# on macOS the same libraries come from Homebrew and BLAS from Accelerate.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU 70 REQUIRED COMPONENTS uc i18n)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy libhwy-contrib)

# CBLAS: Accelerate on Apple platforms, OpenBLAS (OpenMP build) elsewhere.
add_library(tolvan_cblas INTERFACE)
if(APPLE)
  target_link_libraries(tolvan_cblas INTERFACE "-framework Accelerate")
  target_compile_definitions(tolvan_cblas INTERFACE TOLVAN_USE_ACCELERATE=1 ACCELERATE_NEW_LAPACK=1)
else()
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
  target_link_libraries(tolvan_cblas INTERFACE PkgConfig::OPENBLAS)
endif()

if(TOLVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

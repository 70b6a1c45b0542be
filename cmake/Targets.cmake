# Helpers that keep every folder's CMakeLists.txt to a few lines.

# Warnings used by all project code.
function(tolvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# tolvan_test(<folder> SOURCES ... LIBS ...): the GoogleTest executable test-<folder>,
# registered with CTest under the same name.
function(tolvan_test folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target test-${folder})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TOLVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVAN_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  tolvan_warnings(${target})
  # The tests' own code (fixtures, plain reference loops) needs no more than -O1: what they
  # test is the libraries, built as configured. It takes a third off their build. (At -O1
  # GCC 12 sees std::optional<std::string> members as maybe uninitialized, falsely.)
  target_compile_options(${target} PRIVATE -O1 -Wno-maybe-uninitialized)
  add_test(NAME ${target} COMMAND ${target})
endfunction()

# tolvan_library(<folder> [PUBLIC libs...] [PRIVATE libs...]): the static library
# <folder> built from every .cpp in src/<folder> (except main.cpp). Headers are
# included as "<folder>/<file>.h" from src/.
function(tolvan_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                            $<INSTALL_INTERFACE:include>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  tolvan_warnings(${name})
endfunction()

# tolvan_folder_test(<folder> LIBS ...): test-<folder> from every .cpp in tests/<folder>.
function(tolvan_folder_test folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  tolvan_test(${folder} SOURCES ${srcs} LIBS ${ARG_LIBS})
endfunction()

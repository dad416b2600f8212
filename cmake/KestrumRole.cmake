# Role libraries.
#
# GCC 12 reports -Wrestrict, -Wstringop-overflow/-overread, -Warray-bounds and
# -Wmaybe-uninitialized inside libstdc++'s own string, vector and
# shared_ptr code at -O2 where nothing is wrong (fixed in later releases);
# they drown real warnings, so those stay off for that compiler.
set(KESTRUM_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTRUM_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds -Wno-stringop-overread -Wno-maybe-uninitialized)
endif()

# kestrum_add_role(NAME USES role...) builds src/NAME/*.cc into the static
# library kestrum_NAME. A role may include only its own headers and those of
# the roles it names in USES (and, transitively, theirs): each role compiles
# against a private include tree that holds links to exactly those
# directories, so an undeclared #include fails to compile. USES may only name
# roles declared earlier, so the role graph cannot have a cycle.

set(KESTRUM_ROLES "" CACHE INTERNAL "")

function(kestrum_add_role name)
  cmake_parse_arguments(R "" "" "USES;LIBS" ${ARGN})
  foreach(dep IN LISTS R_USES)
    if(NOT dep IN_LIST KESTRUM_ROLES)
      message(FATAL_ERROR "role '${name}' uses '${dep}', which is not declared before it")
    endif()
  endforeach()

  # Closure of the roles this one may see.
  set(visible ${name})
  foreach(dep IN LISTS R_USES)
    get_property(dep_visible GLOBAL PROPERTY KESTRUM_ROLE_VISIBLE_${dep})
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY KESTRUM_ROLE_VISIBLE_${name} "${visible}")

  set(inc ${CMAKE_BINARY_DIR}/role_include/${name})
  file(MAKE_DIRECTORY ${inc})
  foreach(v IN LISTS visible)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${v} ${inc}/${v} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(NOT sources)
    # A role whose first code has not arrived yet is still a library.
    set(sources ${CMAKE_BINARY_DIR}/role_include/${name}_empty.cc)
    file(WRITE ${sources} "")
  endif()
  add_library(kestrum_${name} STATIC ${sources})
  target_include_directories(kestrum_${name} PUBLIC $<BUILD_INTERFACE:${inc}>)
  target_compile_options(kestrum_${name} PRIVATE ${KESTRUM_WARNINGS})
  foreach(dep IN LISTS R_USES)
    target_link_libraries(kestrum_${name} PUBLIC kestrum_${dep})
  endforeach()
  if(R_LIBS)
    target_link_libraries(kestrum_${name} PUBLIC ${R_LIBS})
  endif()

  set(roles ${KESTRUM_ROLES})
  list(APPEND roles ${name})
  set(KESTRUM_ROLES "${roles}" CACHE INTERNAL "")
endfunction()

# kestrum_add_role_tests(NAME): one GoogleTest binary per role from
# tests/cpp/NAME/*.cc, compiled against the role's own include tree.
function(kestrum_add_role_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/${name}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE kestrum_${name} GTest::gtest GTest::gtest_main GTest::gmock)
  # Shared test helpers: #include "support/<file>.h".
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_compile_options(${name}_tests PRIVATE ${KESTRUM_WARNINGS})
  target_compile_definitions(${name}_tests PRIVATE KESTRUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

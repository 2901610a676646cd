# ks_module(NAME [DEPS dep ...]) — a static library ks_NAME from every .cpp/.c
# file of the calling folder. DEPS name other modules (without the ks_ prefix).
# Every module sees the compiler, runtime and common include roots.
function(ks_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(NOT srcs)
    # A module folder whose sources are still being written: an empty
    # library keeps the tree configurable and linkable meanwhile.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ks_${name} STATIC ${srcs})
  target_include_directories(ks_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/compiler/src
    ${PROJECT_SOURCE_DIR}/runtime/src
    ${PROJECT_SOURCE_DIR}/common
    ${PROJECT_SOURCE_DIR}/tests/support)
  set(deps "")
  foreach(d ${M_DEPS})
    list(APPEND deps ks_${d})
  endforeach()
  if(deps)
    target_link_libraries(ks_${name} PUBLIC ${deps})
  endif()
endfunction()

# ks_module(NAME [DEPS dep ...] [SOURCES src ...] [EXCLUDE file ...]) — a static
# library ks_NAME from every .cpp/.c file of the calling folder (or SOURCES).
# DEPS name other modules (without the ks_ prefix): exactly the modules whose
# headers the sources include, which is what the module may see. A module's
# include root holds its own headers only, and a target sees its own root and
# the roots of its dependencies (and theirs, since headers include headers):
#   - a compiler module compiler/src/NAME is included as "NAME/x.h" through a
#     root in the build tree that holds a single link, NAME -> its folder;
#   - any other module's folder is its own root (runtime/src, common).
# Test support is no module: only the tests link it (tests/CMakeLists.txt).
function(ks_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
    list(GET srcs 0 first)
    get_filename_component(folder ${first} DIRECTORY)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    set(folder ${CMAKE_CURRENT_SOURCE_DIR})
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
  get_filename_component(parent ${folder} DIRECTORY)
  if(parent STREQUAL "${PROJECT_SOURCE_DIR}/compiler/src")
    get_filename_component(leaf ${folder} NAME)
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder} ${root}/${leaf} SYMBOLIC)
  else()
    set(root ${folder})
  endif()
  target_include_directories(ks_${name} PUBLIC ${root})
  set(deps "")
  foreach(d ${M_DEPS})
    list(APPEND deps ks_${d})
  endforeach()
  if(deps)
    target_link_libraries(ks_${name} PUBLIC ${deps})
  endif()
endfunction()

# ks_program(NAME [DEPS dep ...]) — an executable NAME from every .cpp file of
# the calling folder, which is also its include root; DEPS as for ks_module.
function(ks_program name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${P_DEPS})
    target_link_libraries(${name} PRIVATE ks_${d})
  endforeach()
endfunction()

# How the project's targets are made: the options every one of them compiles with, and the
# modules of src/ with the include path that keeps the layers.

# Our warnings, for our own targets only (linked PRIVATE by quillo_defaults). -Werror only on
# request: scripts/test.sh and therefore CI ask for it, while a user's newer compiler with a
# new warning still builds.
add_library(q_warnings INTERFACE)
add_library(quillo::warnings ALIAS q_warnings)
target_compile_options(q_warnings INTERFACE
  -Wall -Wextra
  # GCC 12 reports -Wrestrict inside libstdc++'s own string code at -O3 (a known false positive).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<BOOL:${QUILLO_WERROR}>:-Werror>)

# C++20 without compiler extensions, and our warnings. A library passes the standard on to
# whoever links it (its headers need it); a program keeps it to itself.
function(quillo_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_features(${target} PRIVATE cxx_std_20)
  else()
    target_compile_features(${target} PUBLIC cxx_std_20)
  endif()
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_link_libraries(${target} PRIVATE quillo::warnings)
endfunction()

# Gives `target` an include root of its own in the build tree: a link to each of `headers` at
# `prefix`/<name>, the path the code includes it by ("client/http/url.h"). The root is public:
# the target and whoever links it see these headers, and no other file of their folder's
# neighbours. It is made afresh at each configure, so a header removed leaves no link behind.
function(quillo_include_root target prefix)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  cmake_path(APPEND root ${prefix} OUTPUT_VARIABLE folder)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${folder})
  foreach(header ${ARGN})
    cmake_path(GET header FILENAME header_name)
    file(CREATE_LINK ${header} ${folder}/${header_name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# One static library per source folder: quillo_module(q_<name> <dir> SOURCES <files> DEPS <modules>).
# Its sources are named (a new file is added here); DEPS names every module whose headers it
# includes. It sees its own headers and those of the modules it declares (and of theirs, which
# their headers include), no others: a header of any other module is not found, so a layer
# violation is a build error (the test `layering_undeclared_include_fails` shows it; the test
# `layering_modules_declare_what_they_include` holds DEPS to exactly what is included). Its
# headers are every *.h and *.inc of its folder, found again when one is added or removed
# (CONFIGURE_DEPENDS), under the folder's path below src/. Its name for whoever links it is
# quillo::<name>.
function(quillo_module name dir)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "quillo_module(${name}): name its sources with SOURCES")
  endif()
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  list(TRANSFORM M_SOURCES PREPEND ${folder}/)
  add_library(${name} STATIC ${M_SOURCES})
  string(REGEX REPLACE "^q_" "" alias ${name})
  add_library(quillo::${alias} ALIAS ${name})
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h ${folder}/*.inc)
  string(REGEX REPLACE "^src/" "" prefix ${dir})
  quillo_include_root(${name} ${prefix} ${headers})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  quillo_defaults(${name})
  # For the check that each module declares what it includes (tests/layering).
  if(dir MATCHES "^src/")
    set_property(GLOBAL APPEND PROPERTY QUILLO_MODULES ${name})
    set_property(GLOBAL APPEND_STRING PROPERTY QUILLO_MODULE_RECORDS
      "set(${name}_DIR \"${folder}\")\nset(${name}_PREFIX \"${prefix}\")\nset(${name}_DEPS \"${M_DEPS}\")\n")
  endif()
endfunction()

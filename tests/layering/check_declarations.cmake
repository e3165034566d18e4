# Checks that each module of src/ declares (DEPS) every module whose headers it includes itself,
# and no module whose headers it does not include, and reaches no header by "../". The include
# path already refuses a module that is neither declared nor built on by a declared one; this
# also refuses one reached only through another module's DEPS, so that each quillo_module() line
# says what its module uses. MODULES_FILE (written at configure time by tests/CMakeLists.txt)
# sets QUILLO_MODULES and, for each, <name>_DIR, <name>_PREFIX and <name>_DEPS.
cmake_minimum_required(VERSION 3.25)
include(${MODULES_FILE})

foreach(module ${QUILLO_MODULES})
  set(owner_of_${${module}_PREFIX} ${module})
endforeach()

set(faults)
foreach(module ${QUILLO_MODULES})
  set(used)
  file(GLOB files ${${module}_DIR}/*.h ${${module}_DIR}/*.inc ${${module}_DIR}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(header MATCHES "(^|/)\\.\\./")
        list(APPEND faults "${file}: includes \"${header}\" past the include roots (include by the path from src/)")
      endif()
      cmake_path(GET header PARENT_PATH folder)
      set(owner "${owner_of_${folder}}")
      list(APPEND used ${owner})
      if(owner AND NOT owner STREQUAL module AND NOT owner IN_LIST ${module}_DEPS)
        list(APPEND faults "${file}: includes \"${header}\" of ${owner}, which ${module} does not declare")
      endif()
    endforeach()
  endforeach()
  foreach(dep ${${module}_DEPS})
    if(dep IN_LIST QUILLO_MODULES AND NOT dep IN_LIST used)
      list(APPEND faults "${module} declares ${dep} but includes none of its headers")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()

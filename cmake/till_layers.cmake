# The framework's subsystems (common/<folder>), one static library each, in layering order:
# a folder may use only folders before it in TILL_LAYERS, and only those it names.
#
#   till_layer(<folder> SOURCES <file>... [DEPS <folder>...] [LIBS <library>...])
#     Makes the static library till_<folder> from common/<folder>/<file>..., linked PUBLIC to
#     the platform layer, to till_<dep> for each DEPS entry (each must come before <folder>)
#     and to LIBS.  A build step checks every header and source of the folder (its tests
#     aside): an include of "common/<other>/..." fails the build unless <other> is the folder
#     itself or reachable through DEPS.
#
#   till_include_check(<target> <dir>... [ALLOWED <folder>...])
#     The same check for code outside common/ (the platform layer, the connection library).
set(TILL_LAYERS base util data transport config loader intf remote expr)

function(_till_check_includes target name allowed)
  set(files ${ARGN})
  list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
  set(dir ${CMAKE_BINARY_DIR}/layers)
  set(list_file ${dir}/${target}.files)
  string(REPLACE ";" "\n" text "${files}")
  file(WRITE ${list_file}.tmp "${text}\n")
  configure_file(${list_file}.tmp ${list_file} COPYONLY)
  string(REPLACE ";" "|" allowed "${allowed}")
  set(stamp ${dir}/${target}.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} "-DALLOWED=${allowed}" -DLIST=${list_file}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/till_layer_check.cmake
    DEPENDS ${files} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/till_layer_check.cmake
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

function(till_layer folder)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  list(FIND TILL_LAYERS ${folder} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "till_layer: common/${folder} is not in TILL_LAYERS")
  endif()
  set(allowed ${folder})
  set(libs tillplatform ${L_LIBS})
  foreach(dep IN LISTS L_DEPS)
    list(FIND TILL_LAYERS ${dep} dep_rank)
    if(dep_rank LESS 0 OR NOT dep_rank LESS rank)
      message(FATAL_ERROR "till_layer: common/${folder} cannot depend on common/${dep}, "
                          "which does not come before it in TILL_LAYERS")
    endif()
    get_property(dep_allowed GLOBAL PROPERTY TILL_LAYER_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
    list(APPEND libs till_${dep})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY TILL_LAYER_ALLOWED_${folder} ${allowed})

  list(TRANSFORM L_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/common/${folder}/)
  add_library(till_${folder} STATIC ${L_SOURCES})
  target_link_libraries(till_${folder} PUBLIC ${libs})

  file(GLOB files CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/common/${folder}/*.h ${CMAKE_SOURCE_DIR}/common/${folder}/*.cpp)
  _till_check_includes(till_${folder} "common/${folder}" "${allowed}" ${files})
endfunction()

function(till_include_check target)
  cmake_parse_arguments(C "" "" "ALLOWED" ${ARGN})
  set(files "")
  foreach(dir IN LISTS C_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  _till_check_includes(${target} ${target} "${C_ALLOWED}" ${files})
endfunction()

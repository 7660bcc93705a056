# The UI's production build, embedded into the executable.
#
# Any change below ui/ (node_modules and the default output folder aside)
# reruns `npm run build` into build/ui-dist and the packer over that folder;
# the generated table is compiled into hm_ui_assets. At run time nothing is
# read from ui-dist.

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/asset-packer ${CMAKE_BINARY_DIR}/tools/asset-packer)

# hm_pack_assets(<output.cpp> INPUT <folder> FUNCTION <qualified::name>
#                [DEPENDS files...])
# Packs a folder into a generated AssetTable source.
function(hm_pack_assets output)
  cmake_parse_arguments(P "" "INPUT;FUNCTION" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND hm-asset-packer ${P_INPUT} ${output} ${P_FUNCTION}
    DEPENDS hm-asset-packer ${P_DEPENDS}
    COMMENT "Packing ${P_INPUT}"
    VERBATIM)
endfunction()

find_program(HM_NPM npm REQUIRED)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules)
  message(WARNING "ui/node_modules is missing: run ./scripts/setup (npm ci) before building")
endif()

set(HM_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(HM_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(HM_UI_TABLE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)

# node_modules holds tens of thousands of files: glob the other entries only.
file(GLOB _ui_entries LIST_DIRECTORIES true ${HM_UI_DIR}/*)
set(HM_UI_INPUTS)
foreach(_entry IN LISTS _ui_entries)
  get_filename_component(_name ${_entry} NAME)
  if(_name STREQUAL "node_modules" OR _name STREQUAL "dist")
    continue()
  endif()
  if(IS_DIRECTORY ${_entry})
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${_entry}/*)
    list(APPEND HM_UI_INPUTS ${_files})
  else()
    list(APPEND HM_UI_INPUTS ${_entry})
  endif()
endforeach()
# New top-level files re-run the configuration as well.
file(GLOB _ui_top CONFIGURE_DEPENDS ${HM_UI_DIR}/*)
# The list of inputs itself: a removed file must rebuild the UI too. Written
# only when it changes.
string(REPLACE ";" "\n" _ui_list "${HM_UI_INPUTS}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/ui_inputs.txt CONTENT "${_ui_list}\n" @ONLY)

# One command for both steps: the table is always made from the build that
# just ran, even when ui-dist was deleted in between.
add_custom_command(
  OUTPUT ${HM_UI_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -E env UI_OUT_DIR=${HM_UI_DIST} ${HM_NPM} run --silent build
  COMMAND hm-asset-packer ${HM_UI_DIST} ${HM_UI_TABLE} hm::uiserver::embeddedUiAssets
  WORKING_DIRECTORY ${HM_UI_DIR}
  DEPENDS hm-asset-packer ${HM_UI_INPUTS} ${CMAKE_BINARY_DIR}/generated/ui_inputs.txt
  COMMENT "Building the UI and packing it into the executable"
  VERBATIM)

add_library(hm_ui_assets STATIC ${HM_UI_TABLE})
target_link_libraries(hm_ui_assets PUBLIC hm_includes)

# The benchmarks' native parts: every "cmake" folder of the one table of
# benchmarks. Their targets are EXCLUDE_FROM_ALL, built only on request.
set(_bench_table ${CMAKE_SOURCE_DIR}/bench/benchmarks.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bench_table})
file(READ ${_bench_table} _bench_json)
string(JSON _bench_count LENGTH "${_bench_json}" benchmarks)
math(EXPR _bench_last "${_bench_count} - 1")
foreach(_i RANGE ${_bench_last})
  string(JSON _bench_dir ERROR_VARIABLE _bench_none GET "${_bench_json}" benchmarks ${_i} cmake)
  if(NOT _bench_none)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${_bench_dir} ${CMAKE_BINARY_DIR}/${_bench_dir})
  endif()
endforeach()

# ovk_area(NAME SOURCES ... [DEPS area...] [PUBLIC_HEADERS] [LIBS ...]): the
# object library ovk_NAME of one folder of src/.
#
# Its files see their own folder, the folders named in DEPS and what those
# may see in turn, as "folder/Header.h", and with PUBLIC_HEADERS the exported
# headers; any other folder of src/ is not on their include path, so a
# forbidden include fails to compile. The view is a folder of links under the
# build tree, one per visible area. Where the host cannot make links (Windows
# without the right to), every area sees all of src/ and the Linux builds
# alone enforce the rules.
function(ovk_area name)
  cmake_parse_arguments(ARG "PUBLIC_HEADERS" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(visible ${name})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ovk_${dep})
      message(FATAL_ERROR "area ${name}: depends on ${dep}, which is not defined before it")
    endif()
    get_property(seen GLOBAL PROPERTY OVK_AREA_VISIBLE_${dep})
    list(APPEND visible ${seen})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY OVK_AREA_VISIBLE_${name} ${visible})
  ovk_include_view(view ${name} ${visible})

  add_library(ovk_${name} OBJECT ${ARG_SOURCES})
  set_target_properties(ovk_${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(ovk_${name} PRIVATE ${view})
  if(ARG_PUBLIC_HEADERS)
    target_include_directories(ovk_${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  endif()
  target_compile_definitions(ovk_${name} PRIVATE OVK_PLATFORM_BUILDING)
  if(ARG_LIBS)
    target_link_libraries(ovk_${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# ovk_include_view(VAR NAME AREA...): sets VAR to a folder that shows the
# given areas of src/ and nothing else.
function(ovk_include_view var name)
  set(view ${CMAKE_BINARY_DIR}/ovk-include/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(area IN LISTS ARGN)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${area} ${view}/${area} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      set(${var} ${PROJECT_SOURCE_DIR}/src PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} ${view} PARENT_SCOPE)
endfunction()

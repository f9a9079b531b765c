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
  ovk_include_view_of(view ${name} ${PROJECT_SOURCE_DIR}/src ${ARGN})
  set(${var} ${view} PARENT_SCOPE)
endfunction()

# ovk_include_view_of(VAR NAME ROOT FOLDER...): the same for folders of ROOT.
# Where the host cannot make links, VAR is ROOT itself.
function(ovk_include_view_of var name root)
  set(view ${CMAKE_BINARY_DIR}/ovk-include/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(area IN LISTS ARGN)
    file(CREATE_LINK ${root}/${area} ${view}/${area} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      set(${var} ${root} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} ${view} PARENT_SCOPE)
endfunction()

# The tools (tools/TOOL) follow the rules of src/ with folders of their own.
#
# ovk_tool_area(TOOL FOLDER SOURCES ... [DEPS folder...] [LIBS ...]): the
# object library ovk_TOOL_FOLDER of the folder tools/TOOL/FOLDER. SOURCES are
# paths as add_library reads them (relative to the calling CMakeLists.txt).
# Its files see their own folder, the tool's folders named in DEPS (defined
# before it) and what those may see in turn, as "folder/Header.h", and the
# headers of LIBS (ovk_support's folders, the exported interface...); no
# other folder of the tool. LIBS are linked PRIVATE, and a folder inherits
# its DEPS' LIBS, since it includes their headers.
function(ovk_tool_area tool folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(visible ${folder})
  set(libs ${ARG_LIBS})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ovk_${tool}_${dep})
      message(FATAL_ERROR "${tool} folder ${folder}: depends on ${dep}, which is not defined before it")
    endif()
    get_property(seen GLOBAL PROPERTY OVK_TOOL_VISIBLE_${tool}_${dep})
    get_property(dep_libs GLOBAL PROPERTY OVK_TOOL_LIBS_${tool}_${dep})
    list(APPEND visible ${seen})
    list(APPEND libs ${dep_libs})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  list(REMOVE_DUPLICATES libs)
  set_property(GLOBAL PROPERTY OVK_TOOL_VISIBLE_${tool}_${folder} ${visible})
  set_property(GLOBAL PROPERTY OVK_TOOL_LIBS_${tool}_${folder} ${libs})

  add_library(ovk_${tool}_${folder} OBJECT ${ARG_SOURCES})
  set_target_properties(ovk_${tool}_${folder} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  ovk_include_view_of(view ${tool}-${folder} ${PROJECT_SOURCE_DIR}/tools/${tool} ${visible})
  target_include_directories(ovk_${tool}_${folder} PRIVATE ${view})
  if(libs)
    target_link_libraries(ovk_${tool}_${folder} PRIVATE ${libs})
  endif()
endfunction()

# ovk_tool_sees(TARGET TOOL FOLDER...): TARGET's own files (a program's
# main) see those folders of tools/TOOL and what they may see, and no other;
# the view is named TOOL-TARGET.
function(ovk_tool_sees target tool)
  set(visible)
  foreach(folder IN LISTS ARGN)
    get_property(seen GLOBAL PROPERTY OVK_TOOL_VISIBLE_${tool}_${folder})
    if(NOT seen)
      message(FATAL_ERROR "${target}: ${tool} has no folder ${folder} defined before it")
    endif()
    list(APPEND visible ${seen})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  ovk_include_view_of(view ${tool}-${target} ${PROJECT_SOURCE_DIR}/tools/${tool} ${visible})
  target_include_directories(${target} PRIVATE ${view})
endfunction()

# ovk_tool_library(NAME TOOL FOLDER... [LIBS ...]): the static library NAME of
# those folders' objects, linking what they link (PUBLIC) and LIBS. Its users
# (the tests, the fuzzers) see every folder of the tool: they test them.
function(ovk_tool_library name tool)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(objects)
  set(libs ${ARG_LIBS})
  foreach(folder IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(NOT TARGET ovk_${tool}_${folder})
      message(FATAL_ERROR "${name}: ${tool} has no folder ${folder} defined before it")
    endif()
    get_property(folder_libs GLOBAL PROPERTY OVK_TOOL_LIBS_${tool}_${folder})
    list(APPEND objects $<TARGET_OBJECTS:ovk_${tool}_${folder}>)
    list(APPEND libs ${folder_libs})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_library(${name} STATIC ${objects})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tools/${tool})
  if(libs)
    target_link_libraries(${name} PUBLIC ${libs})
  endif()
endfunction()

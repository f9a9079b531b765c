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

# ovk_include_view_of(VAR NAME ROOT FOLDER...): the same for folders of ROOT;
# a FOLDER given by its whole path is shown under its own name. Where the
# host cannot make links, VAR is ROOT itself.
function(ovk_include_view_of var name root)
  set(view ${CMAKE_BINARY_DIR}/ovk-include/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(area IN LISTS ARGN)
    set(target ${root}/${area})
    if(IS_ABSOLUTE ${area})
      set(target ${area})
      get_filename_component(area ${area} NAME)
    endif()
    file(CREATE_LINK ${target} ${view}/${area} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      set(${var} ${root} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} ${view} PARENT_SCOPE)
endfunction()

# The tools (tools/TOOL) follow the same rules with folders of their own. A
# tool keeps its own targets (which sources go into which library or
# program is its business, not the folders'); the rules are on the sources:
#
#   ovk_tool_folder(TOOL FOLDER [DEPS folder...] [SHARED folder...])
#     declares tools/TOOL/FOLDER: its files see their own folder, the folders
#     named in DEPS (declared before it) and what those may see in turn, as
#     "folder/Header.h"; SHARED names folders of tools/ that more than one
#     tool uses (ovk_shared_tool_folder), seen as "folder/Header.h" too.
#     FOLDER "." is the tool's top (a program's main.cpp), which sees its
#     DEPS only.
#   ovk_tool_include_rules(TOOL TARGET...)
#     gives each source of the targets the view of its folder. A source of
#     an undeclared folder is an error; sources outside tools/TOOL (generated
#     code) are left alone. The targets must not have tools/TOOL on their own
#     include path: give it to their users with ovk_tool_headers.
#   ovk_tool_headers(TARGET TOOL)
#     TARGET's users outside the tool (tests, fuzzers, benchmarks) see every
#     folder of tools/TOOL: they test them. The tool's own targets do not.
#   ovk_shared_tool_folder(FOLDER TARGET...)
#     tools/FOLDER, built into the TARGETs, is shared by the tools: its files
#     see their own folder as "FOLDER/Header.h" and the linked libraries
#     only. A tool's folder sees it where its ovk_tool_folder names it in
#     SHARED; the TARGETs' users outside the tools (tests) see it as well.
#
# The headers of linked libraries (ovk_support's folders, the exported
# interface) stay visible as their targets give them.
function(ovk_tool_folder tool folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SHARED" ${ARGN})
  set(visible)
  set(name ${tool})
  if(NOT folder STREQUAL ".")
    set(visible ${folder})
    set(name ${tool}-${folder})
  endif()
  # A shared folder is kept by its whole path: it is not one of this tool's.
  foreach(shared IN LISTS ARG_SHARED)
    ovk_tool_root(path ${shared})
    if(NOT IS_DIRECTORY ${path})
      message(FATAL_ERROR "${tool} folder ${folder}: shares tools/${shared}, which does not exist")
    endif()
    list(APPEND visible ${path})
  endforeach()
  foreach(dep IN LISTS ARG_DEPS)
    get_property(declared GLOBAL PROPERTY OVK_TOOL_VIEW_${tool}_${dep} SET)
    if(NOT declared)
      message(FATAL_ERROR "${tool} folder ${folder}: depends on ${dep}, which is not declared before it")
    endif()
    get_property(seen GLOBAL PROPERTY OVK_TOOL_VISIBLE_${tool}_${dep})
    list(APPEND visible ${seen})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  ovk_tool_root(root ${tool})
  ovk_include_view_of(view ${name} ${root} ${visible})
  set_property(GLOBAL PROPERTY OVK_TOOL_VISIBLE_${tool}_${folder} "${visible}")
  set_property(GLOBAL PROPERTY OVK_TOOL_VIEW_${tool}_${folder} ${view})
endfunction()

function(ovk_tool_include_rules tool)
  ovk_tool_root(root ${tool})
  foreach(target IN LISTS ARGN)
    get_target_property(own ${target} INCLUDE_DIRECTORIES)
    if(own AND root IN_LIST own)
      message(FATAL_ERROR "${target}: tools/${tool} is on its own include path, which shows every folder")
    endif()
    set_property(TARGET ${target} PROPERTY OVK_TOOL ${tool})
    get_target_property(sources ${target} SOURCES)
    get_target_property(base ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${base})
      file(RELATIVE_PATH relative ${root} ${path})
      if(relative MATCHES "^\\.\\./")
        continue()
      endif()
      set(folder .)
      if(relative MATCHES "/")
        string(REGEX REPLACE "/.*" "" folder ${relative})
      endif()
      get_property(view GLOBAL PROPERTY OVK_TOOL_VIEW_${tool}_${folder})
      if(NOT view)
        message(FATAL_ERROR "${target}: tools/${tool}/${relative} is in a folder without include rules (ovk_tool_folder)")
      endif()
      set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${view})
    endforeach()
  endforeach()
endfunction()

function(ovk_tool_headers target tool)
  ovk_tool_root(root ${tool})
  target_include_directories(${target} INTERFACE
    $<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:OVK_TOOL>,${tool}>>:${root}>)
endfunction()

function(ovk_shared_tool_folder folder)
  ovk_tool_root(root ${folder})
  get_filename_component(tools ${root} DIRECTORY)
  ovk_include_view_of(view ${folder} ${tools} ${folder})
  foreach(target IN LISTS ARGN)
    get_target_property(own ${target} INCLUDE_DIRECTORIES)
    if(own AND root IN_LIST own)
      message(FATAL_ERROR "${target}: tools/${folder} is on its own include path, which shows it to every user")
    endif()
    target_include_directories(${target} PRIVATE ${view}
      INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:OVK_TOOL>,>:${view}>)
  endforeach()
endfunction()

# tools/TOOL, found from this file, so that a project of its own that builds
# a tool's parts (fuzz/) finds it too.
function(ovk_tool_root var tool)
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/${tool}" ABSOLUTE)
  set(${var} ${root} PARENT_SCOPE)
endfunction()

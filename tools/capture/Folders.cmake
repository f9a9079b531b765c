# The capture's folders and what each may include (README.md): a file sees
# its own folder, its folder's DEPS and what those see, as "folder/Header.h"
# (cmake/OvkAreas.cmake). The root core's folders (signals, children, output,
# channel, core) see none of the user's side but the options' headers, which
# hold the profile names the channel checks and the exit statuses.
#
# Then the parts that need nothing but the support library, as libraries of
# their own: the children the tool runs (the root core links them too), and
# the fold of perf script's text with the page's profile made from it. The
# tool links them, and so does the stack fold's fuzzer (fuzz/CMakeLists.txt,
# a project of its own, includes this file), so both build the same objects
# under the same rules.
ovk_tool_folder(capture signals)
ovk_tool_folder(capture flight DEPS signals)
ovk_tool_folder(capture cli DEPS flight)
ovk_tool_folder(capture children)
ovk_tool_folder(capture output)
ovk_tool_folder(capture channel DEPS cli)
ovk_tool_folder(capture core DEPS channel output signals children)
ovk_tool_folder(capture user DEPS children output channel)
ovk_tool_folder(capture fold DEPS children)
ovk_tool_folder(capture report DEPS fold)
ovk_tool_folder(capture bundle DEPS fold SHARED symbols)
ovk_tool_folder(capture pack)
ovk_tool_folder(capture run DEPS user report bundle pack signals)
ovk_tool_folder(capture . DEPS run)

set(_ovk_capture ${CMAKE_CURRENT_LIST_DIR})
add_library(ovk_capture_children STATIC ${_ovk_capture}/children/ChildProcess.cpp)
target_link_libraries(ovk_capture_children PUBLIC ovk_support)

add_library(ovk_capture_fold_parts STATIC
  ${_ovk_capture}/fold/CommandTree.cpp
  ${_ovk_capture}/fold/FoldReport.cpp
  ${_ovk_capture}/fold/PerfScriptText.cpp
  ${_ovk_capture}/fold/ProcessKinds.cpp
  ${_ovk_capture}/fold/StackFold.cpp
  ${_ovk_capture}/fold/StackFoldResults.cpp
  ${_ovk_capture}/report/ReportSummary.cpp
  ${_ovk_capture}/report/SpeedscopeBudget.cpp
  ${_ovk_capture}/report/SpeedscopeCandidates.cpp
  ${_ovk_capture}/report/SpeedscopeFrames.cpp
  ${_ovk_capture}/report/SpeedscopeProfile.cpp)
target_link_libraries(ovk_capture_fold_parts PUBLIC ovk_capture_children)

foreach(_ovk_part ovk_capture_children ovk_capture_fold_parts)
  ovk_tool_headers(${_ovk_part} capture)
endforeach()
ovk_tool_include_rules(capture ovk_capture_children ovk_capture_fold_parts)

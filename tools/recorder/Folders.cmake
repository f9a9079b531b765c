# The recorder's folders and what each may include (README.md): a file sees
# its own folder, its folder's DEPS and what those see, as "folder/Header.h"
# (cmake/OvkAreas.cmake).
#
# Then the reading of perf's data files, which needs nothing but the support
# library, as a library of its own: the recorder links it, and so does the
# perf data fuzzer (fuzz/CMakeLists.txt, a project of its own, includes this
# file), so both build the same objects under the same rules.
ovk_tool_folder(recorder profiles)
ovk_tool_folder(recorder cli DEPS profiles)
ovk_tool_folder(recorder state DEPS profiles)
ovk_tool_folder(recorder perf DEPS profiles state)
ovk_tool_folder(recorder recording DEPS cli perf)
ovk_tool_folder(recorder report DEPS recording SHARED symbols)
ovk_tool_folder(recorder actions DEPS report)
ovk_tool_folder(recorder . DEPS actions)

set(_ovk_recorder ${CMAKE_CURRENT_LIST_DIR})
add_library(ovk_recorder_perf_data STATIC
  ${_ovk_recorder}/perf/MappedFile.cpp
  ${_ovk_recorder}/perf/PerfDataLayout.cpp
  ${_ovk_recorder}/perf/PerfDataScan.cpp)
target_link_libraries(ovk_recorder_perf_data PUBLIC ovk_support)
ovk_tool_headers(ovk_recorder_perf_data recorder)
ovk_tool_include_rules(recorder ovk_recorder_perf_data)

# cmake -DCXX=... -DVIEWS=<build>/ovk-include -DWORK_DIR=... -P IncludeRules.cmake
#
# Each row: the view (a folder of src/, "support", the tools' view of the
# support library, "TOOL-FOLDER", a folder of tools/TOOL, "TOOL" for its
# top, or "symbols", the folder the tools share), a header, and whether that
# view may include it. The tools' rows are
# checked where the tools are built (-DTOOLS=ON).
set(rows
  "text|text/WideText.h|yes"
  "text|process/ProcessHandle.h|no"
  "kxtext|text/WideText.h|yes"
  "kxtext|paths/PathRules.h|no"
  "io|io/DescriptorIo.h|yes"
  "io|text/WideText.h|no"
  "files|io/UniqueFd.h|yes"
  "paths|kxtext/TextConversion.h|yes"
  "paths|process/Spawn.h|no"
  "process|process/Spawn.h|yes"
  "process|location/RecorderPath.h|no"
  "location|paths/NativePath.h|yes"
  "location|elevation/ElevatedLaunch.h|no"
  "location|profilecommand/QtLaunch.h|no"
  "compress|process/ProcessHandle.h|yes"
  "compress|files/LogAppend.h|no"
  "profilecommands|profilecommand/ProfileList.h|yes"
  "support|process/Spawn.h|yes"
  "support|cmdline/WindowsCommandLine.h|yes"
  "support|io/DescriptorIo.h|yes"
  "support|location/RecorderPath.h|no"
  "support|compress/ArchiverProcess.h|no")
if(TOOLS)
  list(APPEND rows
    "recorder-cli|profiles/Profiles.h|yes"
    "recorder-profiles|cli/RecorderExitCodes.h|no"
    "recorder-perf|state/RecordingState.h|yes"
    "recorder-state|perf/PerfData.h|no"
    "recorder-report|report/ReportMerge.h|yes"
    "recorder-report|actions/RecorderCommands.h|no"
    "recorder-actions|report/ReportMerge.h|yes"
    "capture-signals|signals/SignalPipe.h|yes"
    "capture-signals|output/OutputFolder.h|no"
    "capture-core|cli/CaptureExitCodes.h|yes"
    "capture-core|output/FallbackFolder.h|yes"
    "capture-core|user/UserSide.h|no"
    "capture-core|run/Capture.h|no"
    "capture-channel|core/CaptureLock.h|no"
    "capture-fold|fold/StackFold.h|yes"
    "capture-fold|report/ReportSummary.h|no"
    "capture-report|fold/StackFold.h|yes"
    "capture-report|bundle/PprofProfile.h|no"
    "capture|cli/CaptureExitCodes.h|yes"
    "symbols|symbols/SymbolCache.h|yes"
    "symbols|report/SymbolArchive.h|no"
    "capture-bundle|symbols/SymbolCache.h|yes"
    "capture-report|symbols/BuildIds.h|no"
    "capture-core|symbols/BuildIds.h|no"
    "recorder-report|symbols/SymbolCache.h|yes"
    "recorder-perf|symbols/BuildIds.h|no")
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 view)
  list(GET fields 1 header)
  list(GET fields 2 allowed)
  if(NOT IS_DIRECTORY ${VIEWS}/${view})
    message(FATAL_ERROR "no include view for ${view} in ${VIEWS}")
  endif()
  string(MAKE_C_IDENTIFIER "${view}_${header}" name)
  file(WRITE ${WORK_DIR}/${name}.cpp "#include \"${header}\"\n")
  # A tool's folders see the support library as well: the tool links it.
  set(support_view "")
  if(view MATCHES "^(capture|recorder|symbols)(-|$)")
    set(support_view -I${VIEWS}/support)
  endif()
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${VIEWS}/${view} ${support_view}
    ${WORK_DIR}/${name}.cpp
    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  if(allowed STREQUAL "yes" AND NOT result EQUAL 0)
    string(APPEND failures "${view} may include ${header}, but it does not compile:\n${errors}\n")
  elseif(allowed STREQUAL "no" AND (result EQUAL 0 OR NOT errors MATCHES "No such file"))
    string(APPEND failures "${view} may not include ${header}, but it finds it\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

# The library exports the OVK interface and nothing of its internals.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} COMMAND ${CXXFILT}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
foreach(required
    ProfileCommand::Invoke ProfileCommand::Wait ProfileCommand::Abort ProfileCommand::IsRunning
    ProfileCommand::CustomizeFrom ProfileCommand::SetOutputFileName ProfileCommand::ErrorInfo
    OS::getExecutableFilePath OS::getExecutableDirPath OS::getExecutable OS::getFolderPath
    OS::setArgumentsForQProcess
    OS::isRunningAsAdmin OS::LaunchElevatedAgentProcessAndStart compareIgnoreCase getFileSize
    OS::memCopy OS::openFileForReading OS::sleep OS::IsProcessStarted OS::checkErrors
    OS::registerStartNotification OS::cancelNotification OS::checkNotification
    OS::hideDockIconAndTaskSwitcher
    OS::startCompressProcess OS::stopCompressProcess
    ProfileCommandStart::SetProfiles ProfileCommands::getProfileCommands ProfileCommands::Initialize
    ProfileCommands::InvokeStartCommand ProfileCommands::InvokeCancelCommand ProfileCommands::Wait)
  # Functions returning std::string carry an ABI tag after the name.
  if(NOT symbols MATCHES "OVK::${required}(\\[abi:cxx11\\])?\\(")
    message(FATAL_ERROR "not exported: ${required}")
  endif()
endforeach()
# The compression holder is a global class.
foreach(required getInstance start stop operator=)
  if(NOT symbols MATCHES "ProcessHolder::${required}\\(")
    message(FATAL_ERROR "not exported: ProcessHolder::${required}")
  endif()
endforeach()
# Internal namespaces must not leak (Kx is the text conversion's).
if(symbols MATCHES "(ovk::|Kx::)[A-Za-z_:]*")
  message(FATAL_ERROR "internal symbol exported: ${CMAKE_MATCH_0}")
endif()

# The library exports exactly the interface of ExportedInterface.txt, the same
# on every platform, and nothing of its internals.
#
#   -DLIBRARY=   the shared library
#   -DINTERFACE= ExportedInterface.txt
#   -DCXXFILT=   the demangler
#   -DNM=        for an ELF library: its dynamic symbols
#   -DOBJDUMP=   for a DLL: its export table (objdump -p), and with
#   -DIMPORT_LIBRARY= the import library a consumer links, whose symbols
#                (read by NM) must name the same exports
#   -DTEST_HOOKS= the C names a test build exports beyond the interface
#
# A DLL exports only what is marked for export, so there nothing else may
# appear; an ELF library also exports the standard library's templates that
# it instantiates, which are not its own.
cmake_minimum_required(VERSION 3.25)

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Mangled names, one list element each.
if(OBJDUMP)
  run_tool(dump ${OBJDUMP} -p ${LIBRARY})
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "${LIBRARY} has no export table")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 dump)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${dump}")
  set(mangled "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${row}")
    list(APPEND mangled "${name}")
  endforeach()
  if(IMPORT_LIBRARY)
    run_tool(imports ${NM} -g --defined-only ${IMPORT_LIBRARY})
    foreach(name IN LISTS mangled)
      string(FIND "${imports}" " __imp_${name}\n" found)
      if(found LESS 0)
        message(FATAL_ERROR "the import library does not name the export ${name}")
      endif()
    endforeach()
  endif()
else()
  run_tool(table ${NM} -D --defined-only ${LIBRARY})
  string(REGEX MATCHALL "[^\n]+" rows "${table}")
  set(mangled "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
      list(APPEND mangled "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
if(NOT mangled)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()

run_tool(demangled ${CXXFILT} ${mangled})
string(REGEX MATCHALL "[^\n]+" symbols "${demangled}")
set(exported "")
foreach(symbol IN LISTS symbols)
  if(symbol MATCHES "(ovk::|Kx::)[A-Za-z_:]*")
    message(FATAL_ERROR "internal symbol exported: ${symbol}")
  endif()
  if(symbol MATCHES "OVK::|ProcessHolder")
    # std::size_t is unsigned long on LP64 Linux, unsigned long long on Windows.
    string(REGEX REPLACE "unsigned long( long)?" "std::size_t" symbol "${symbol}")
    list(APPEND exported "${symbol}")
  elseif(OBJDUMP AND NOT symbol IN_LIST TEST_HOOKS)
    message(FATAL_ERROR "exported beyond the interface: ${symbol}")
  endif()
endforeach()

file(STRINGS ${INTERFACE} expected REGEX "^[^#]")
list(SORT exported)
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing "\n  " missing)
  list(JOIN extra "\n  " extra)
  message(FATAL_ERROR "the exports differ from the interface\nnot exported:\n  ${missing}\n"
                      "exported beyond it:\n  ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${count} symbols of the interface exported, nothing else of the library's")

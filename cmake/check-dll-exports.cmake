# Checks a DLL against the library's version script: exactly the same export
# names, undecorated, and no dependency but the system's DLLs.
#   cmake -DDLL=Vantelo.dll -DMAP=vantelo.map -DOBJDUMP=x86_64-w64-mingw32-objdump -P this
cmake_policy(SET CMP0007 NEW)
file(READ ${MAP} map)
string(REGEX MATCH "global:([^}]*)local:" globals "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" wanted "${CMAKE_MATCH_1}")
list(TRANSFORM wanted REPLACE ";" "")
list(REMOVE_ITEM wanted "")
list(SORT wanted)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]*\\[[ 0-9]+\\][^\n]*\n)*)" table
    "${dump}")
string(REGEX MATCHALL "\\] [A-Za-z_][A-Za-z0-9_]*" exported "${CMAKE_MATCH_1}")
string(REPLACE "] " "" exported "${exported}")
list(SORT exported)
if(NOT exported STREQUAL wanted)
    message(FATAL_ERROR "exports differ\n  DLL: ${exported}\n  map: ${wanted}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
foreach(dll IN LISTS imports)
    string(TOLOWER "${dll}" name)
    if(NOT name MATCHES "^(kernel32|msvcrt|user32|advapi32|ws2_32|ntdll|api-ms-win-.*)\\.dll$")
        message(FATAL_ERROR "${DLL} needs ${dll}, which is not a system DLL")
    endif()
endforeach()
message(STATUS "exports: ${exported}; needs: ${imports}")

# Pure helpers of the tool: number reading and formatting, the INI file, the fixed
# tables. Qt Core only, no widgets.
set(CONCERT_HELPERS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables.cpp)

find_package(Qt6 REQUIRED COMPONENTS Core)
add_library(concert_helpers STATIC ${CONCERT_HELPERS_SOURCES})
target_include_directories(concert_helpers PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(concert_helpers PUBLIC Qt6::Core PRIVATE concert_warnings)

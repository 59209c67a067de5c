# Pure helpers of the tool: number reading and formatting, the INI rules and the
# all-or-nothing file access, the port settings, the fixed tables. Qt Core only,
# no widgets. Included by src/ and, for a build without the windows, by fuzz/.
find_package(Qt6 REQUIRED COMPONENTS Core)
include(GNUInstallDirs)
add_library(concert_helpers STATIC
    ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/filestore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portsettings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settingsfolder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/answerreports.cpp)
target_include_directories(concert_helpers PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/vantelo/include
    PRIVATE ${PROJECT_SOURCE_DIR}/vantelo)
# The card names: shared with concert.
target_link_libraries(concert_helpers PUBLIC Qt6::Core PRIVATE concert_shared_tables concert_warnings)
# An installed copy keeps its settings in the user's folder (settingsfolder.h).
target_compile_definitions(concert_helpers PRIVATE
    CONCERT_INSTALLED_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}")

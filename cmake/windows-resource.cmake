# The Windows program's resource: version information from the project's
# version and an icon drawn at build time by packaging/windows/make-icon.py.
# Included from the folder that defines the calvane-client target.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CALVANE_ICON ${CMAKE_CURRENT_BINARY_DIR}/calvane-client.ico)
set(CALVANE_ICON_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon.py)
add_custom_command(OUTPUT ${CALVANE_ICON}
  COMMAND Python3::Interpreter ${CALVANE_ICON_SCRIPT} ${CALVANE_ICON}
  DEPENDS ${CALVANE_ICON_SCRIPT}
  COMMENT "Drawing the program's icon")
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/calvane-client.rc.in
  ${CMAKE_CURRENT_BINARY_DIR}/calvane-client.rc @ONLY)
# windres reports no dependencies, so the icon is named here.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/calvane-client.rc PROPERTIES OBJECT_DEPENDS ${CALVANE_ICON})
target_sources(calvane-client PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/calvane-client.rc ${CALVANE_ICON})

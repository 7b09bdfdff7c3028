# Writes the desktop entry for the installed program (run by cmake --install).
set(exec "${CMAKE_INSTALL_PREFIX}/${VNO_INSTALL_BINDIR}/vno")
# Exec takes the path quoted: inside the quotes ", `, $ and \ take a backslash; then the value's
# own escaping doubles every backslash, and % is written %%.
string(REPLACE "\\" "\\\\" quoted "${exec}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(VNO_DESKTOP_EXEC "\"${quoted}\"")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VNO_INSTALL_DATADIR}/applications/vno.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${VNO_DESKTOP_TEMPLATE}" "${entry}" @ONLY)

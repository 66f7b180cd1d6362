# Install step: the desktop entry, its Exec naming the installed launcher
# under the prefix given at install time.
set(exec "${CMAKE_INSTALL_PREFIX}/${BUILDLOFT_INSTALL_BINDIR}/buildloft")
# A string value escapes its backslashes; TryExec takes the path as it is.
string(REPLACE "\\" "\\\\" BUILDLOFT_TRY_EXEC "${exec}")
string(REGEX MATCH "[^A-Za-z0-9/._+-]" special "${exec}")
if(special)
  # Exec quoting: inside double quotes, escape " ` $ and \ with a backslash,
  # and write "%" as "%%" (a field code otherwise).
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${exec}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(exec "\"${quoted}\"")
  # GLib looks the program up before it expands "%%": a program whose path
  # holds a "%" is started through env, the path its argument.
  if(quoted MATCHES "%")
    set(exec "/usr/bin/env ${exec}")
  endif()
endif()
string(REPLACE "\\" "\\\\" BUILDLOFT_EXEC "${exec}")
get_filename_component(out_dir "${BUILDLOFT_DESKTOP_TEMPLATE}" DIRECTORY)
get_filename_component(name "${BUILDLOFT_DESKTOP_TEMPLATE}" NAME_WLE)
configure_file("${BUILDLOFT_DESKTOP_TEMPLATE}" "${out_dir}/install/${name}" @ONLY)
file(INSTALL "${out_dir}/install/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${BUILDLOFT_INSTALL_DATADIR}/applications")

# Compiles the public header alone as strict C, compares the defined dynamic symbols of the
# library, each with its version, with the names of the version script's nodes, and checks that
# the header declares each.
get_filename_component(header_dir ${HEADER} DIRECTORY)
execute_process(
  COMMAND ${CC} -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c -include ztcrypto.h -I${header_dir} /dev/null
  RESULT_VARIABLE rc ERROR_VARIABLE cc_err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ztcrypto.h does not compile as C:\n${cc_err}")
endif()
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(exported)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] +" "" name "${line}")
  if(NOT name MATCHES "^ZTCRYPTO_[0-9.]+$")  # the version nodes themselves
    string(REPLACE "@@" "@" name "${name}")
    list(APPEND exported ${name})
  endif()
endforeach()

# Every node's global names, as NAME@NODE.
file(READ ${MAP} map)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" map "${map}")
string(REPLACE ";" " " map "${map}")  # a list separator to CMake
string(REGEX MATCHALL "[A-Za-z0-9_.]+ *{[^}]*}" nodes "${map}")
set(listed)
set(names)
foreach(node ${nodes})
  string(REGEX MATCH "^[A-Za-z0-9_.]+" version "${node}")
  string(REGEX REPLACE "local:.*" "" node "${node}")
  string(REGEX REPLACE "^[^{]*{[ \t\r\n]*global:" "" node "${node}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+" node_names "${node}")
  foreach(name ${node_names})
    list(APPEND listed "${name}@${version}")
    list(APPEND names ${name})
  endforeach()
endforeach()

list(SORT exported)
list(SORT listed)
if(NOT exported STREQUAL listed)
  message(FATAL_ERROR "exports differ from the version script:\n  exported: ${exported}\n  listed:   ${listed}")
endif()

file(READ ${HEADER} header)
foreach(name ${names})
  if(NOT header MATCHES "[ *]${name}\\(")
    message(FATAL_ERROR "${name} is exported but not declared in the header")
  endif()
endforeach()
list(LENGTH listed n)
message(STATUS "${n} exports, each in its version node, all declared")

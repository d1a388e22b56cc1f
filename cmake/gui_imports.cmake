# Run while the program is built, after its window library: lists the
# library's dynamic symbols that the program may define, for the program's
# link (see "The window library" in CMakeLists.txt).
#   IMPORTS: a response file of --undefined options, one for each symbol the
#            library leaves undefined, so that the program takes the objects
#            that define them from our static libraries (not those it binds
#            to a version of a library of its own: libc's, libcrypto's);
#   EXPORTS: the names of those and of the library's weak symbols (inline
#            and template functions and statics), one a line: the program
#            exports those of them it defines (cmake/link_program.sh), so
#            that the library binds to the program's one copy of each.
# Each file is rewritten only when its text changes.
execute_process(COMMAND ${NM} -D --format=posix ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${rc}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(imports "")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]+@[^ ]* U ")
    continue()
  endif()
  if(line MATCHES "^([^ @]+)[^ ]* ([UVvWwu]) ")
    string(APPEND exports "${CMAKE_MATCH_1}\n")
    if(CMAKE_MATCH_2 STREQUAL "U")
      string(APPEND imports "-Wl,--undefined=${CMAKE_MATCH_1}\n")
    endif()
  endif()
endforeach()
foreach(kind IMPORTS EXPORTS)
  string(TOLOWER ${kind} var)
  file(WRITE ${${kind}}.new "${${var}}")
  file(COPY_FILE ${${kind}}.new ${${kind}} ONLY_IF_DIFFERENT)
  file(REMOVE ${${kind}}.new)
endforeach()

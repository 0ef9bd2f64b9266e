# The export list is cmake/exports.map, the ELF version script; everything else that names the
# exports (the Windows .def file, the export checks) reads its names from there.

# The names between "global:" and "local:" of the version script MAP.
function(kzr_export_names map out_var)
  file(READ ${map} text)
  string(REGEX MATCH "global:(.*)local:" _ "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Writes the .def file of DLL from MAP; the names the HEADERS declare as data (KZR_API extern)
# are marked DATA, so an import library made from the file gives no code stub for them.
function(kzr_write_def_file map dll out)
  kzr_export_names(${map} names)
  set(data "")
  foreach(header IN LISTS ARGN)
    file(READ ${header} text)
    # Without the ";" that ends each one, which a CMake list would take as a separator.
    string(REGEX MATCHALL "KZR_API extern [^;(]*" decls "${text}")
    foreach(decl IN LISTS decls)
      string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*) *(\\[[^]]*\\])? *$" _ "${decl}")
      list(APPEND data ${CMAKE_MATCH_1})
    endforeach()
  endforeach()
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(name IN LISTS names)
    if(name IN_LIST data)
      string(APPEND def "  ${name} DATA\n")
    else()
      string(APPEND def "  ${name}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${def}")
endfunction()

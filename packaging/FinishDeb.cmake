# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# gives each package what cpack doesn't write, and rebuilds it with
# dpkg-deb:
#   Multi-Arch      CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH, for the
#                   component's package and its -dbgsym
#   -dbgsym         /usr/share/doc/PACKAGE-dbgsym -> PACKAGE (the copyright
#                   and changelog of the package it depends on), the debug
#                   files 0644, and md5sums of its own files (cpack lists
#                   its staging paths)
#   md5sums         of every regular file, for every package
find_program(HRX_DPKG_DEB dpkg-deb REQUIRED)

# finish_deb FILE MULTIARCH DOC_LINK
function(finish_deb file multiarch doc_link)
  get_filename_component(name ${file} NAME)
  set(dir ${CPACK_TOPLEVEL_DIRECTORY}/finish/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/finish)
  execute_process(COMMAND ${HRX_DPKG_DEB} -R ${file} ${dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${file}: ${status}")
  endif()

  file(READ ${dir}/DEBIAN/control control)
  string(PREPEND control "\n")
  string(REGEX REPLACE "\nMulti-Arch: [^\n]*" "" control "${control}")
  if(multiarch)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*)" "\\1\nMulti-Arch: ${multiarch}" control "${control}")
  endif()
  string(REGEX MATCH "\nPackage: ([^\n]*)" _ "${control}")
  set(package ${CMAKE_MATCH_1})
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${dir}/DEBIAN/control "${control}")

  # cpack's postinst and postrm that only run ldconfig, in a package whose
  # ldconfig trigger does that.
  set(trigger)
  if(EXISTS ${dir}/DEBIAN/triggers)
    file(STRINGS ${dir}/DEBIAN/triggers trigger REGEX "^activate-noawait ldconfig$")
  endif()
  foreach(script postinst postrm)
    if(trigger AND EXISTS ${dir}/DEBIAN/${script})
      file(READ ${dir}/DEBIAN/${script} text)
      if(text MATCHES "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n[ \t]*ldconfig\nfi\n*$")
        file(REMOVE ${dir}/DEBIAN/${script})
      endif()
    endif()
  endforeach()
  if(doc_link)
    file(MAKE_DIRECTORY ${dir}/usr/share/doc)
    file(CREATE_LINK ${doc_link} ${dir}/usr/share/doc/${package} SYMBOLIC)
    file(GLOB_RECURSE debug_files ${dir}/usr/lib/debug/*.debug)
    if(debug_files)
      file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(md5sums)
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${dir}/${f})
      file(MD5 ${dir}/${f} sum)
      string(APPEND md5sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(REMOVE ${dir}/DEBIAN/md5sums)
  if(md5sums)
    file(WRITE ${dir}/DEBIAN/md5sums "${md5sums}")
    file(CHMOD ${dir}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()

  execute_process(COMMAND ${HRX_DPKG_DEB} --root-owner-group -Zxz -b ${dir} ${file}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${file}: ${status}")
  endif()
  file(REMOVE_RECURSE ${dir})
endfunction()

# CPACK_PACKAGE_FILES: the packages in cpack's own tree, before it copies
# them to the output directory.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} c)
  set(package ${CPACK_DEBIAN_${c}_PACKAGE_NAME})
  set(multiarch "${CPACK_DEBIAN_${c}_PACKAGE_MULTIARCH}")
  set(deb)
  foreach(file IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name ${file} NAME)
    if(name MATCHES "^${package}_[^_]+_[^_]+\\.deb$")
      set(deb ${file})
    endif()
  endforeach()
  if(NOT deb)
    message(FATAL_ERROR "cpack made no package ${package} (${CPACK_PACKAGE_FILES})")
  endif()
  finish_deb(${deb} "${multiarch}" "")
  string(REGEX REPLACE "^(.*)/${package}_([^/]+)\\.deb$" "\\1/${package}-dbgsym_\\2.ddeb" ddeb ${deb})
  if(EXISTS ${ddeb})
    finish_deb(${ddeb} "${multiarch}" ${package})
  endif()
endforeach()

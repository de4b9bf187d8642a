# The layer check, an allow-list, run as a build step (cmake -P) with
# SOURCE_DIR set. Outside the platform layer a file may include only the C++
# standard library headers listed below and the project's own headers of its
# floor and the floors below; of the platform layer, only its interface.
# Anything else (a host header, a header of a floor above, the platform's
# internal rooms) fails the build.
set(floors platform store bundles outbound multitask run)
set(allowed_platform platform)
set(allowed_store platform store)
set(allowed_bundles platform store bundles)
set(allowed_outbound platform store bundles outbound)
set(allowed_multitask multitask)
set(allowed_run platform store bundles outbound multitask run)

# The platform layer's interface: the services and their errors, the DOS
# path rules that need no host, and the compact sorted name set (the run's
# list of busy nodes keeps one). Its Linux body (linux/), the folder index
# and the fault seam (fault/) are its own.
set(platform_interface platform/dos.h platform/dos_error.h platform/dos_path.h platform/name_index.h)

# The C++ standard library headers the floors may use: the language support,
# values, strings, containers and algorithms. Those whose purpose is a
# service of the system (files, streams, the console, the clock, threads,
# signals, locales: <fstream>, <iostream>, <chrono>, <ctime>, <thread>,
# <csignal>, <filesystem>, <clocale> ...) are not listed: the program reaches
# those through dos.h.
set(std_headers
  algorithm any array bit bitset cassert cctype cerrno cfloat charconv cinttypes climits cmath
  compare concepts cstdarg cstddef cstdint cstdio cstdlib cstring functional initializer_list
  iterator limits map memory new numbers numeric optional queue ratio set span sstream stack
  stdexcept string string_view system_error tuple type_traits typeinfo unordered_map
  unordered_set utility variant vector version)

set(problems "")
foreach(floor ${floors})
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${floor}/*.h ${SOURCE_DIR}/${floor}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"(([a-z_]+)/[^\"]*)\"")
        set(header ${CMAKE_MATCH_1})
        set(target ${CMAKE_MATCH_2})
        list(FIND allowed_${floor} ${target} found)
        if(found EQUAL -1)
          string(APPEND problems "  ${source}: ${line} (${floor} may not look up to ${target})\n")
        elseif(target STREQUAL "platform" AND NOT floor STREQUAL "platform")
          list(FIND platform_interface ${header} found)
          if(found EQUAL -1)
            string(APPEND problems "  ${source}: ${line} (not part of the platform's interface)\n")
          endif()
        endif()
      elseif(floor STREQUAL "platform")
        # The platform layer is the one floor that calls the host.
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
        list(FIND std_headers ${CMAKE_MATCH_1} found)
        if(found EQUAL -1)
          string(APPEND problems "  ${source}: ${line} (not a listed C++ standard header: only the platform layer calls the host)\n")
        endif()
      else()
        string(APPEND problems "  ${source}: ${line} (an include names its floor: \"floor/file.h\")\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "Layering broken:\n${problems}")
endif()

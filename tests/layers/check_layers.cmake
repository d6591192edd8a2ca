# Reads the #include lines of the driver's folders and fails, naming the file
# and the include, when a folder reaches a layer it may not see. The layers
# look only down:
#
#   host/                      exchange/ gates/ link/ config/ base/ platform/
#   exchange/                  gates/ link/ base/ platform/ host/records.h
#   gates/ link/ config/       base/ platform/ host/records.h
#   platform/                  base/
#   base/                      nothing of the driver
#
# Each folder may include its own files. termios and windows.h belong to
# platform/ alone.
#
#   cmake -DROOT=<source tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_layers.cmake")
endif()

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(DRIVER_FOLDERS host exchange gates link config platform base)
set(ALLOWED_host exchange/ gates/ link/ config/ base/ platform/)
set(ALLOWED_exchange gates/ link/ base/ platform/ host/records.h)
set(ALLOWED_gates base/ platform/ host/records.h)
set(ALLOWED_link base/ platform/ host/records.h)
set(ALLOWED_config base/ platform/ host/records.h)
set(ALLOWED_platform base/)
set(ALLOWED_base)
set(PLATFORM_ONLY_HEADERS termios.h windows.h)

set(violations 0)
foreach(folder ${DRIVER_FOLDERS})
    file(GLOB sources ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.c)
    foreach(source ${sources})
        file(RELATIVE_PATH shown ${ROOT} ${source})
        file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
        foreach(line ${lines})
            if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
                set(included ${CMAKE_MATCH_1})
                set(ok FALSE)
                foreach(prefix ${folder}/ ${ALLOWED_${folder}})
                    string(FIND "${included}" "${prefix}" at)
                    if(at EQUAL 0)
                        set(ok TRUE)
                    endif()
                endforeach()
                if(NOT ok)
                    message("${shown}: includes ${included}, outside what ${folder}/ may see")
                    math(EXPR violations "${violations} + 1")
                endif()
            elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
                set(included ${CMAKE_MATCH_1})
                if(NOT folder STREQUAL "platform" AND included IN_LIST PLATFORM_ONLY_HEADERS)
                    message("${shown}: includes <${included}>, which only platform/ may use")
                    math(EXPR violations "${violations} + 1")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations GREATER 0)
    message(FATAL_ERROR "${violations} include(s) against the layering")
endif()
message(STATUS "layering: every include of the driver's folders looks down")

# The Windows product: QORHT.DLL, loaded by the SCADA host, and the pieces that
# test it under Wine. Included by the top CMakeLists.txt when the target is
# Windows (normally a MinGW-w64 cross build, see cmake/toolchains/).
#
# Outputs, all in ${CMAKE_BINARY_DIR}/bin:
#   QORHT.DLL        the driver; exports QorMain, imports err from TARVEX.DLL;
#                    stripped of its debug sections
#   QORHT.DLL.debug  those debug sections, found by a debugger through the
#                    DLL's .gnu_debuglink
#   TARVEX.DLL       stand-in host runtime for the tests (err prints to stderr)
#   test_host.exe    loads QORHT.DLL like the host does and drives it
#   trace_holder.exe holds a file open without delete sharing, as a Windows
#                    reader may hold the driver's trace
#   htpoll.exe       the command-line host of tools/htpoll, from the same
#                    sources as on Linux; its err gets the driver's log lines
#                    through TARVEX.DLL
#
# The target windows-package makes the zip archives of the package in
# ${CMAKE_BINARY_DIR}/package (see below).
#
# Everything here is static against the compiler's runtime, so the DLL needs
# nothing beyond TARVEX.DLL and the system's own DLLs on the host machine.

if(NOT MINGW)
    message(FATAL_ERROR "QORHT.DLL is built with MinGW-w64 (see cmake/toolchains/)")
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QORHT_WIN32_BITS 32)
    set(QORHT_DLLTOOL_MACHINE i386)
else()
    set(QORHT_WIN32_BITS 64)
    set(QORHT_DLLTOOL_MACHINE i386:x86-64)
endif()

if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
endif()
if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY NAMES objcopy REQUIRED)
endif()

# The runtime of the compiler goes into each binary: no libstdc++, libgcc or
# libwinpthread DLL has to travel with the driver.
set(QORHT_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# Import library for TARVEX.DLL, made from its module definition: the driver
# links against the host runtime's real export by name, never against the
# test stand-in below.
set(QORHT_TARVEX_DEF ${CMAKE_SOURCE_DIR}/windows/tarvex.def)
set(QORHT_TARVEX_IMPORTS ${CMAKE_BINARY_DIR}/imports/libtarvex.a)
add_custom_command(
    OUTPUT ${QORHT_TARVEX_IMPORTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/imports
    COMMAND ${CMAKE_DLLTOOL} --machine ${QORHT_DLLTOOL_MACHINE} --input-def ${QORHT_TARVEX_DEF}
            --dllname TARVEX.DLL --output-lib ${QORHT_TARVEX_IMPORTS}
    DEPENDS ${QORHT_TARVEX_DEF}
    COMMENT "Generating the TARVEX.DLL import library (${QORHT_DLLTOOL_MACHINE})"
    VERBATIM)
add_custom_target(tarvex_imports DEPENDS ${QORHT_TARVEX_IMPORTS})

set(QORHT_WINDOWS_SOURCES
    $<TARGET_OBJECTS:qorht_core>
    ${CMAKE_SOURCE_DIR}/platform/win32.cpp
    ${CMAKE_SOURCE_DIR}/platform/line_trace.cpp
    ${CMAKE_SOURCE_DIR}/windows/qorht.def)
if(QORHT_WIN32_BITS EQUAL 32)
    # The host's record layout, asserted at compile time (32-bit only).
    list(APPEND QORHT_WINDOWS_SOURCES ${CMAKE_SOURCE_DIR}/windows/abi_check.cpp)
endif()

add_library(qorht SHARED ${QORHT_WINDOWS_SOURCES})
target_include_directories(qorht PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(qorht PRIVATE QORHT_BUILDING_DRIVER)
target_link_libraries(qorht PRIVATE ${QORHT_TARVEX_IMPORTS})
target_link_options(qorht PRIVATE ${QORHT_STATIC_RUNTIME} -Wl,--no-undefined)
add_dependencies(qorht tarvex_imports)
set_target_properties(qorht PROPERTIES
    OUTPUT_NAME QORHT PREFIX "" SUFFIX ".DLL"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${QORHT_TARVEX_IMPORTS};${CMAKE_SOURCE_DIR}/windows/qorht.def")

# The DLL that ships carries no debug sections (they are two thirds of the
# file); they go to QORHT.DLL.debug beside it, which the DLL names in its
# .gnu_debuglink, so gdb finds them when the two lie in the same directory.
# The link is added from inside the output directory: it records the name
# without a path.
add_custom_command(TARGET qorht POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug QORHT.DLL QORHT.DLL.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug QORHT.DLL
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=QORHT.DLL.debug QORHT.DLL
    WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    BYPRODUCTS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/QORHT.DLL.debug
    COMMENT "Moving the debug sections of QORHT.DLL to QORHT.DLL.debug"
    VERBATIM)

# Test stand-in for the host runtime (the same source as libtarvex.so on
# Linux), exporting err through the same module definition the import
# library comes from.
add_library(tarvex_stub SHARED ${CMAKE_SOURCE_DIR}/tools/tarvex/tarvex.c ${QORHT_TARVEX_DEF})
target_link_options(tarvex_stub PRIVATE ${QORHT_STATIC_RUNTIME})
set_target_properties(tarvex_stub PROPERTIES OUTPUT_NAME TARVEX PREFIX "" SUFFIX ".DLL"
    IMPORT_PREFIX "" IMPORT_SUFFIX ".stub.a")

# The test host: a C console program that finds QorMain with LoadLibrary and
# GetProcAddress, as the real host does. It does not link the driver. Its soak
# mode runs the same soak as bench/soak on Linux.
add_executable(test_host ${CMAKE_SOURCE_DIR}/tests/windows/test_host.c
    ${CMAKE_SOURCE_DIR}/bench/soak_core.c)
target_include_directories(test_host PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(test_host PRIVATE ${QORHT_STATIC_RUNTIME})
add_dependencies(test_host qorht tarvex_stub)

add_executable(trace_holder ${CMAKE_SOURCE_DIR}/tests/windows/trace_holder.c)
target_link_options(trace_holder PRIVATE ${QORHT_STATIC_RUNTIME})

# htpoll.exe: the same sources as htpoll on Linux but for the one file that
# holds what differs (host_win32.cpp in place of host_posix.cpp and the
# POSIX simulator start). It exports err, to which the stand-in TARVEX.DLL
# hands the driver's log lines.
set(HTPOLL_DIR ${CMAKE_SOURCE_DIR}/tools/htpoll)
include(${HTPOLL_DIR}/console/console.cmake)
include(${HTPOLL_DIR}/watch/watch.cmake)
htpoll_console_assets(HTPOLL_CONSOLE_ASSETS ${CMAKE_BINARY_DIR}/htpoll)
add_executable(htpoll
    ${HTPOLL_DIR}/main.cpp ${HTPOLL_DIR}/session.cpp ${HTPOLL_DIR}/driver_session.cpp
    ${HTPOLL_DIR}/output.cpp ${HTPOLL_DIR}/driver_log.cpp ${HTPOLL_DIR}/work_dir.cpp
    ${HTPOLL_DIR}/host_win32.cpp
    ${HTPOLL_DIR}/options.cpp ${HTPOLL_DIR}/int_stations.cpp ${HTPOLL_DIR}/storage.cpp
    ${HTPOLL_DIR}/gate_text.cpp ${HTPOLL_DIR}/diagnosis.cpp ${HTPOLL_DIR}/trace_decoder.cpp
    ${HTPOLL_DIR}/station_lines.cpp
    ${HTPOLL_DIR}/planner/plan.cpp ${HTPOLL_DIR}/planner/executor.cpp
    ${HTPOLL_DIR}/planner/planned_session.cpp
    ${CMAKE_SOURCE_DIR}/tools/common/terminal_text.cpp
    ${HTPOLL_DIR}/console/address.cpp ${HTPOLL_CONSOLE_CORE_SOURCES}
    ${HTPOLL_CONSOLE_SESSION_SOURCES} ${HTPOLL_CONSOLE_ASSETS} ${HTPOLL_LINESTATS_SOURCES}
    ${HTPOLL_WATCH_SOURCES})
htpoll_console_server(htpoll)
target_include_directories(htpoll PRIVATE ${CMAKE_SOURCE_DIR} ${HTPOLL_DIR}
    ${CMAKE_SOURCE_DIR}/tools/common)
# gmtime_r from MinGW's time.h.
target_compile_definitions(htpoll PRIVATE HTPOLL_VERSION="${PROJECT_VERSION}"
    _POSIX_THREAD_SAFE_FUNCTIONS)
target_link_options(htpoll PRIVATE ${QORHT_STATIC_RUNTIME})
add_dependencies(htpoll qorht tarvex_stub)

# The package: one zip archive for the engineers who commission a line,
#   qorht-<version>-win32/QORHT.DLL              the driver, stripped
#   qorht-<version>-win32/README-WINDOWS.txt
#   qorht-<version>-win32/tools/htpoll.exe
#   qorht-<version>-win32/tools/TARVEX.DLL       the stand-in runtime, apart
#                                                 from the driver's folder
# and qorht-<version>-win32-debug.zip with QORHT.DLL.debug. The 64-bit build
# makes the same as -win64.
set(QORHT_PACKAGE_NAME qorht-${PROJECT_VERSION}-win${QORHT_WIN32_BITS})
set(QORHT_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(QORHT_PACKAGE_ROOT ${QORHT_PACKAGE_DIR}/${QORHT_PACKAGE_NAME})
set(QORHT_PACKAGE_ZIP ${QORHT_PACKAGE_DIR}/${QORHT_PACKAGE_NAME}.zip)
set(QORHT_PACKAGE_DEBUG_ZIP ${QORHT_PACKAGE_DIR}/${QORHT_PACKAGE_NAME}-debug.zip)
file(MAKE_DIRECTORY ${QORHT_PACKAGE_DIR})
configure_file(${CMAKE_SOURCE_DIR}/windows/README-WINDOWS.txt.in
    ${CMAKE_BINARY_DIR}/README-WINDOWS.txt @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
    OUTPUT ${QORHT_PACKAGE_ZIP} ${QORHT_PACKAGE_DEBUG_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QORHT_PACKAGE_ROOT} ${QORHT_PACKAGE_ZIP}
            ${QORHT_PACKAGE_DEBUG_ZIP} ${QORHT_PACKAGE_DIR}/debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORHT_PACKAGE_ROOT}/tools
            ${QORHT_PACKAGE_DIR}/debug/${QORHT_PACKAGE_NAME}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qorht> ${CMAKE_BINARY_DIR}/README-WINDOWS.txt
            ${QORHT_PACKAGE_ROOT}/
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:htpoll> $<TARGET_FILE:tarvex_stub>
            ${QORHT_PACKAGE_ROOT}/tools/
    # The tools are for trying the driver out, not for debugging: without
    # their debug sections htpoll.exe is an eighth of its size.
    COMMAND ${CMAKE_OBJCOPY} --strip-debug ${QORHT_PACKAGE_ROOT}/tools/$<TARGET_FILE_NAME:htpoll>
    COMMAND ${CMAKE_OBJCOPY} --strip-debug
            ${QORHT_PACKAGE_ROOT}/tools/$<TARGET_FILE_NAME:tarvex_stub>
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/QORHT.DLL.debug
            ${QORHT_PACKAGE_DIR}/debug/${QORHT_PACKAGE_NAME}/
    COMMAND ${CMAKE_COMMAND} -E tar cf ${QORHT_PACKAGE_ZIP} --format=zip ${QORHT_PACKAGE_NAME}
    COMMAND ${CMAKE_COMMAND} -E chdir ${QORHT_PACKAGE_DIR}/debug
            ${CMAKE_COMMAND} -E tar cf ${QORHT_PACKAGE_DEBUG_ZIP} --format=zip
            ${QORHT_PACKAGE_NAME}
    WORKING_DIRECTORY ${QORHT_PACKAGE_DIR}
    DEPENDS qorht htpoll tarvex_stub ${CMAKE_BINARY_DIR}/README-WINDOWS.txt
    COMMENT "Packing ${QORHT_PACKAGE_NAME}.zip and ${QORHT_PACKAGE_NAME}-debug.zip"
    VERBATIM)
add_custom_target(windows-package DEPENDS ${QORHT_PACKAGE_ZIP} ${QORHT_PACKAGE_DEBUG_ZIP})

install(TARGETS qorht RUNTIME DESTINATION bin)

# The optional parts of the build and what each needs. The driver, htsim,
# htpoll, the demo, the fuzzers' corpus replays and the tests that need
# nothing but the compiler are always built; a part whose packages are
# missing is left out, and the end of the configure step names the Debian
# packages that bring it in. Configure again after installing them.
#
# Each check is a find_package, so CMAKE_DISABLE_FIND_PACKAGE_<Name>=ON
# leaves a part out on a machine that has its packages (GTest, benchmark,
# MinGW, Wine, QemuGuest).
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/modules)

# qorht_left_out(WHAT PACKAGES...): records a part left out for the summary.
function(qorht_left_out what)
    list(JOIN ARGN " " packages)
    set_property(GLOBAL APPEND PROPERTY QORHT_LEFT_OUT "${what}|${packages}")
endfunction()

# qorht_note(TEXT...): a fact about this machine for the summary, beside
# what was left out; the pieces of TEXT are joined.
function(qorht_note)
    string(JOIN "" text ${ARGN})
    set_property(GLOBAL APPEND PROPERTY QORHT_NOTES "${text}")
endfunction()

# Whether this kernel runs i386 programs (Wine's 32-bit loader is one), found
# by running one; without IA32 emulation the 32-bit tests boot a QEMU guest.
function(qorht_note_i386)
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/i386_probe.sh
        RESULT_VARIABLE runs OUTPUT_QUIET ERROR_QUIET)
    if(runs EQUAL 0)
        return()
    endif()
    find_program(QORHT_QEMU_SYSTEM qemu-system-x86_64)
    file(GLOB kernels /boot/vmlinuz-*)
    if(QORHT_QEMU_SYSTEM AND kernels)
        qorht_note("this kernel cannot run 32-bit programs (no IA32 emulation): "
            "the 32-bit DLL runs in the QEMU guest instead")
    else()
        qorht_note("this kernel cannot run 32-bit programs (no IA32 emulation): "
            "the 32-bit DLL is not run, for want of the QEMU guest's Debian packages "
            "qemu-system-x86 and linux-image-amd64 (bash tools/install-deps.sh)")
    endif()
endfunction()

set(QORHT_HAVE_GTEST OFF)
set(QORHT_HAVE_MINGW OFF)
set(QORHT_HAVE_QEMU_GUEST OFF)
if(QORHT_TESTS)
    find_package(GTest QUIET)
    if(GTest_FOUND)
        set(QORHT_HAVE_GTEST ON)
    else()
        qorht_left_out("the GoogleTest suites (unit, pty, simulator, integration, htpoll)"
            libgtest-dev libgmock-dev)
    endif()

    # The Windows tests cross-build their own trees; the sanitizer build
    # leaves them to the plain one.
    if(NOT QORHT_SANITIZE)
        find_package(MinGW QUIET)
        if(MinGW_FOUND)
            set(QORHT_HAVE_MINGW ON)
            find_package(Wine QUIET)
            if(NOT Wine_FOUND)
                qorht_left_out("the Windows test host under Wine (windows_wine_* skip)"
                    wine wine64)
            endif()
            if(NOT WINE32_EXECUTABLE)
                qorht_left_out("the 32-bit driver under Wine (windows_wine32_* skip)"
                    wine32:i386)
            endif()
            qorht_note_i386()
        else()
            qorht_left_out("the Windows cross build and its tests" g++-mingw-w64-i686
                g++-mingw-w64-x86-64 binutils-mingw-w64 wine wine64)
        endif()
    endif()

    find_package(QemuGuest QUIET)
    if(QemuGuest_FOUND)
        set(QORHT_HAVE_QEMU_GUEST ON)
    else()
        qorht_left_out("the driver on the 8250 UART in a QEMU guest" qemu-system-x86
            linux-image-amd64 busybox-static)
    endif()
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
        qorht_left_out("bench/protocol_bench" libbenchmark-dev)
    endif()
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/peer.cpp AND NOT QORHT_SANITIZE AND NOT QORHT_THREAD_SANITIZE)
    # The same cache entries as bench/ looks at.
    find_path(MODBUS_INCLUDE_DIR modbus.h PATH_SUFFIXES modbus)
    find_library(MODBUS_LIBRARY modbus)
    if(NOT (MODBUS_INCLUDE_DIR AND MODBUS_LIBRARY))
        qorht_left_out("bench/peer" libmodbus-dev)
    endif()
endif()

# One summary at the end of the configure step, also kept in the build
# directory for `make test` to repeat after the run.
function(qorht_report_left_out)
    get_property(parts GLOBAL PROPERTY QORHT_LEFT_OUT)
    get_property(notes GLOBAL PROPERTY QORHT_NOTES)
    set(report_file ${CMAKE_BINARY_DIR}/left-out.txt)
    set(notes_text "")
    foreach(note IN LISTS notes)
        string(APPEND notes_text "Note: ${note}\n")
    endforeach()
    if(NOT parts)
        file(WRITE ${report_file} "${notes_text}")
        message(STATUS "Optional parts: all configured")
        if(notes_text)
            message(STATUS "${notes_text}")
        endif()
        return()
    endif()
    set(text "Left out, for want of their Debian packages:\n")
    set(all_packages "")
    foreach(part IN LISTS parts)
        string(FIND "${part}" "|" bar)
        string(SUBSTRING "${part}" 0 ${bar} what)
        math(EXPR bar "${bar} + 1")
        string(SUBSTRING "${part}" ${bar} -1 packages)
        string(APPEND text "   ${what}: ${packages}\n")
        string(REPLACE " " ";" packages "${packages}")
        list(APPEND all_packages ${packages})
    endforeach()
    list(REMOVE_DUPLICATES all_packages)
    list(JOIN all_packages " " all_packages)
    string(APPEND text "   Install them with: bash tools/install-deps.sh "
        "(or: sudo apt-get install ${all_packages}), then configure again.")
    file(WRITE ${report_file} "${text}\n${notes_text}")
    message(STATUS "${text}\n${notes_text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qorht_report_left_out)

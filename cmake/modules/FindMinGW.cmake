# The MinGW-w64 cross tools that build QORHT.DLL for 32-bit and 64-bit
# Windows and read the result: compilers, dlltool and objdump of both
# targets. Sets MinGW_FOUND.
foreach(triple i686-w64-mingw32 x86_64-w64-mingw32)
    string(MAKE_C_IDENTIFIER ${triple} id)
    string(TOUPPER ${id} id)
    find_program(MINGW_${id}_CXX ${triple}-g++)
    find_program(MINGW_${id}_DLLTOOL ${triple}-dlltool)
    find_program(MINGW_${id}_OBJDUMP ${triple}-objdump)
    mark_as_advanced(MINGW_${id}_CXX MINGW_${id}_DLLTOOL MINGW_${id}_OBJDUMP)
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MinGW REQUIRED_VARS
    MINGW_I686_W64_MINGW32_CXX MINGW_X86_64_W64_MINGW32_CXX
    MINGW_I686_W64_MINGW32_DLLTOOL MINGW_X86_64_W64_MINGW32_DLLTOOL
    MINGW_I686_W64_MINGW32_OBJDUMP MINGW_X86_64_W64_MINGW32_OBJDUMP)

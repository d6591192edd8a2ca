# Wine with its 64-bit loader, which runs the 64-bit Windows test host.
# Debian keeps wine64 and wineserver outside the PATH. Sets Wine_FOUND.
find_program(WINE64_EXECUTABLE wine64 PATHS /usr/lib/wine /usr/lib64/wine)
find_program(WINESERVER_EXECUTABLE NAMES wineserver wineserver64
    PATHS /usr/lib/wine /usr/lib64/wine)
mark_as_advanced(WINE64_EXECUTABLE WINESERVER_EXECUTABLE)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Wine REQUIRED_VARS WINE64_EXECUTABLE WINESERVER_EXECUTABLE)

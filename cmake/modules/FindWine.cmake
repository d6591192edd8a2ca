# Wine with its 64-bit loader, which runs the 64-bit Windows test host, and
# its 32-bit loader, which runs the 32-bit one (the product). Debian keeps
# both loaders and wineserver outside the PATH; the 32-bit loader comes with
# wine32:i386. Sets Wine_FOUND (64-bit loader and server) and
# WINE32_EXECUTABLE when the 32-bit loader is there too.
find_program(WINE64_EXECUTABLE wine64 PATHS /usr/lib/wine /usr/lib64/wine)
find_program(WINE32_EXECUTABLE wine PATHS /usr/lib/wine /usr/lib/i386-linux-gnu/wine
    NO_DEFAULT_PATH)
find_program(WINESERVER_EXECUTABLE NAMES wineserver wineserver64
    PATHS /usr/lib/wine /usr/lib64/wine)
mark_as_advanced(WINE64_EXECUTABLE WINE32_EXECUTABLE WINESERVER_EXECUTABLE)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Wine REQUIRED_VARS WINE64_EXECUTABLE WINESERVER_EXECUTABLE)

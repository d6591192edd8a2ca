# The console of htpoll --serve, for the native and the MinGW builds alike.
#
# HTTP comes from Boost.Beast, header-only on the Boost headers (Debian:
# libboost-dev). Without them htpoll is built with a server that refuses to
# start and says which package brings it in.
#
# htpoll_console_sources(OUT BINARY_DIR) sets OUT to the console's sources,
# the page's files embedded into a generated source in BINARY_DIR.
set(HTPOLL_CONSOLE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(HTPOLL_PAGE_FILES ${HTPOLL_CONSOLE_DIR}/page/index.html ${HTPOLL_CONSOLE_DIR}/page/app.js
    ${HTPOLL_CONSOLE_DIR}/page/style.css)

function(htpoll_console_assets out binaryDir)
    set(generated ${binaryDir}/console_assets.cpp)
    add_custom_command(OUTPUT ${generated}
        COMMAND ${CMAKE_COMMAND} -DOUTPUT=${generated} -DPAGE_DIR=${HTPOLL_CONSOLE_DIR}/page
                -P ${HTPOLL_CONSOLE_DIR}/embed_assets.cmake
        DEPENDS ${HTPOLL_PAGE_FILES} ${HTPOLL_CONSOLE_DIR}/embed_assets.cmake
        COMMENT "Embedding the console's page"
        VERBATIM)
    set(${out} ${generated} PARENT_SCOPE)
endfunction()

# The request handling without the HTTP library: the tests and the fuzzer
# link it too.
set(HTPOLL_CONSOLE_CORE_SOURCES ${HTPOLL_CONSOLE_DIR}/state.cpp ${HTPOLL_CONSOLE_DIR}/request.cpp
    ${HTPOLL_CONSOLE_DIR}/line_health.cpp)
# What only htpoll itself has.
set(HTPOLL_CONSOLE_SESSION_SOURCES ${HTPOLL_CONSOLE_DIR}/console.cpp ${HTPOLL_CONSOLE_DIR}/token.cpp
    ${HTPOLL_CONSOLE_DIR}/serve_session.cpp)

# Where the Boost headers are: the build machine's, for both builds. A MinGW
# build gets a directory of its own holding only a link to boost/, never the
# machine's whole include directory.
set(HTPOLL_BOOST_INCLUDE /usr/include CACHE PATH "Directory holding boost/beast.hpp")
if(EXISTS ${HTPOLL_BOOST_INCLUDE}/boost/beast.hpp)
    set(HTPOLL_HAVE_BEAST ON)
else()
    set(HTPOLL_HAVE_BEAST OFF)
    if(COMMAND qorht_left_out)
        qorht_left_out("htpoll --serve, the console (htpoll says so when asked)" libboost-dev)
    endif()
endif()

# htpoll_console_server(TARGET): the server source and what it needs.
function(htpoll_console_server target)
    if(NOT HTPOLL_HAVE_BEAST)
        target_sources(${target} PRIVATE ${HTPOLL_CONSOLE_DIR}/server_unavailable.cpp)
        return()
    endif()
    target_sources(${target} PRIVATE ${HTPOLL_CONSOLE_DIR}/server.cpp)
    if(QORHT_THREAD_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Asio orders its handlers with std::atomic_thread_fence, which GCC
        # warns the thread sanitizer does not model; the console's own
        # sharing goes through the state's mutex.
        set_property(SOURCE ${HTPOLL_CONSOLE_DIR}/server.cpp APPEND PROPERTY
            COMPILE_OPTIONS -Wno-tsan)
    endif()
    if(WIN32)
        set(local ${CMAKE_BINARY_DIR}/console-include)
        file(MAKE_DIRECTORY ${local})
        if(NOT EXISTS ${local}/boost)
            file(CREATE_LINK ${HTPOLL_BOOST_INCLUDE}/boost ${local}/boost SYMBOLIC)
        endif()
        target_include_directories(${target} SYSTEM PRIVATE ${local})
        target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0601)
        target_link_libraries(${target} PRIVATE ws2_32 mswsock)
    elseif(NOT HTPOLL_BOOST_INCLUDE STREQUAL "/usr/include")
        target_include_directories(${target} SYSTEM PRIVATE ${HTPOLL_BOOST_INCLUDE})
    endif()
    # One header-only library: no Boost.System to link.
    target_compile_definitions(${target} PRIVATE BOOST_ERROR_CODE_HEADER_ONLY
        BOOST_ASIO_NO_DEPRECATED)
endfunction()

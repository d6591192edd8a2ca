# htpoll --watch and the line-statistics model, for the native and the MinGW
# builds alike: the model and the trace's reading need no operating system
# (the tests link them), the follower and the session use htpoll's host
# platform file.
set(HTPOLL_LINESTATS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../linestats/line_stats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trace_feed.cpp)
set(HTPOLL_WATCH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_follower.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_session.cpp)

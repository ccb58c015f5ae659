# ThreadSanitizer builds: Qt is not instrumented, so QtLockAnnotations.cpp
# tells the checker about the program's own QMutex and QWaitCondition calls.
# Archived into kwapp, ahead of Qt on every link line that uses it.
add_library(kw_tsan_qt OBJECT ${CMAKE_CURRENT_LIST_DIR}/QtLockAnnotations.cpp)
target_link_libraries(kw_tsan_qt PUBLIC Qt5::Core ${CMAKE_DL_LIBS})
target_link_libraries(kwapp PRIVATE kw_tsan_qt)

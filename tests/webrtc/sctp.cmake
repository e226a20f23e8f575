kez_add_test(NAME webrtc_sctp_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_session_test.cpp
  LIBS kez_webrtc kez_runtime kez::usrsctp LABELS "webrtc;tsan")

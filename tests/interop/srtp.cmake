kez_add_test(NAME interop_srtp_pylibsrtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_pylibsrtp_test.cpp
  LIBS kez_media LABELS "media;interop")

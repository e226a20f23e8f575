# GStreamer (with its Python bindings), sox, tshark and python3-pylibsrtp as peers;
# scripts/bootstrap installs them.
kez_add_test(NAME interop_rtp_gstreamer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_gstreamer_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media;interop;tsan")
kez_add_test(NAME interop_rtp_tshark_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_tshark_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media;interop")
kez_add_test(NAME interop_rtp_pylibsrtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_pylibsrtp_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media;interop")
kez_add_test(NAME interop_media_engine_gstreamer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_engine_gstreamer_test.cpp
  LIBS kez_media kez_sipmsg LABELS "media;interop;tsan")

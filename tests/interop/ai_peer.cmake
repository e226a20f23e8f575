# The Realtime stand-in (python3-aiortc, openssl, espeak-ng from scripts/bootstrap) as the
# service of live AI peers.
kez_add_test(NAME interop_ai_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_peer_test.cpp
  LIBS kez_webrtc kez_media kez_runtime LABELS "webrtc;interop;tsan")

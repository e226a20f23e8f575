kez_add_test(NAME webrtc_json_document_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_document_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
kez_add_test(NAME webrtc_function_tools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/function_tools_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
kez_add_test(NAME webrtc_session_documents_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_documents_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
kez_add_test(NAME webrtc_session_documents_python_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_documents_python_test.cpp
  LIBS kez_webrtc LABELS "webrtc;interop")

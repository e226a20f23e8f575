# sipp's callers against the core on its real media engine: pcap RTP and digits, a lossy
# link in private network namespaces, an INVITE flood (scripts/bootstrap installs
# sip-tester, sox, tshark, nftables, iproute2).
kez_add_test(NAME sipcore_sipp_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_sipp_media_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
# sipp as the caller and as the callee in early media, transfers, challenges and silence.
kez_add_test(NAME sipcore_sipp_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_sipp_dialogs_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")

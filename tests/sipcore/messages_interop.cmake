# Messages, INFO digits, NOTIFYs and presence with sipp, baresip and kamailio as the phones
# and the upstream server, and tshark reading the resend timing off the loopback device.
kez_add_test(NAME sipcore_messages_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_messages_interop_test.cpp LIBS kez_sipcore_testkit
  LABELS "sipcore;interop")

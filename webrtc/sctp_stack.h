#pragma once
// The process-wide SCTP stack (usrsctp) under every data channel. It runs without threads
// of its own: one timer thread of ours drives its timers, and packets it produces there are
// handed to the endpoint's own thread. Every association lives on an AF_CONN socket whose
// conn address is registered here, so the stack's single output routine can find the
// endpoint a packet belongs to.

#include <usrsctp.h>

#include <cstddef>
#include <cstdint>

namespace KezWebRTC {

// Starts the stack once: no UDP encapsulation, OnOutputSCTP as the output routine, no
// reply to packets of unknown associations (blackhole 2), checksums always computed, and
// the timer thread. True when the stack runs (also when it ran already, as after a finish
// that could not complete).
bool StartStackSCTP();
// Finishes the stack, trying again for a bounded time while sockets are still closing; the
// timer keeps running meanwhile. True only when the stack is down; otherwise it keeps
// running and the next StartStackSCTP reuses it.
bool FinishStackSCTP();
bool IsStackRunningSCTP();

// The stack's output routine: `address` is the conn address of the association's endpoint.
int OnOutputSCTP(void* address, void* packet, std::size_t length, uint8_t tos, uint8_t setDf);

// An endpoint behind one registered conn address.
class CConnEndpointSCTP {
  public:
    // A packet the stack wants sent. On the endpoint's own thread `ownerThread` is true and
    // no lock is held; on any other thread (the timer thread) it is called under the
    // registry's lock and must only queue the packet for the endpoint's thread.
    virtual void OnConnOutputSCTP(const uint8_t* packet, std::size_t length, bool ownerThread) = 0;
    // A delivery of the endpoint's receive callback, with the same rule. The stack frees
    // `data` after the call.
    virtual void OnConnReceiveSCTP(struct socket* sock, const uint8_t* data, std::size_t length,
                                   uint16_t stream, uint32_t ppid, int flags, bool ownerThread) = 0;

  protected:
    ~CConnEndpointSCTP() = default;
};

// Registers a fresh conn address for `endpoint`, owned by the calling thread; null when the
// stack does not run. The address is never reused, so packets still in flight for an
// endpoint that went away never reach a later one.
void* RegisterConnSCTP(CConnEndpointSCTP* endpoint);
// After this returns no callback reaches the endpoint through the address.
void DeregisterConnSCTP(void* address);

// The receive callback to give usrsctp_socket, with the conn address as its user data.
int OnReceiveSCTP(struct socket* sock, union sctp_sockstore address, void* data, std::size_t length,
                  struct sctp_rcvinfo info, int flags, void* connAddress);

}  // namespace KezWebRTC

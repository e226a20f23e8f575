#pragma once
// The SIP core alone as a call server for the benches: its host answers every offered call with
// AcceptCall and closes every call the caller ended, on a host thread of its own, serving every
// caller as a catch-all line without a password does. The ceiling the agent server's own call
// figures are read against.

#include <memory>

#include "tests/runtime/dispatcher_test_util.h"

namespace kezbench {

class AnsweringOwner;

class AnsweringCore {
  public:
    AnsweringCore();
    ~AnsweringCore();
    AnsweringCore(const AnsweringCore&) = delete;
    AnsweringCore& operator=(const AnsweringCore&) = delete;

    // Starts the core on UDP at 127.0.0.1 (a port the system picks); its port, or -1.
    int Start();
    void Stop();

  private:
    KezTest::FnThread m_owner;
    std::unique_ptr<AnsweringOwner> m_core;
};

}  // namespace kezbench

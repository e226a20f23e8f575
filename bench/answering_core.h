#pragma once
// The SIP core alone as a call server for the benches: its host answers every offered call with
// AcceptCall and closes every call the caller ended, on a host thread of its own, serving every
// caller as a catch-all line without a password does. The ceiling the agent server's own call
// figures are read against.

#include <memory>
#include <string>
#include <vector>

#include "sip/core/main_server_api.h"
#include "tests/runtime/dispatcher_test_util.h"

namespace kezbench {

class AnsweringOwner;

class AnsweringCore {
  public:
    // The core made by `factory` (by default with the test kit's media stand-in); the calls it
    // accepts take the names of `pipes` in turn, then none.
    explicit AnsweringCore(MainServerFactorySIP factory = {}, std::vector<std::string> pipes = {});
    ~AnsweringCore();
    AnsweringCore(const AnsweringCore&) = delete;
    AnsweringCore& operator=(const AnsweringCore&) = delete;

    // Starts the core on UDP at 127.0.0.1 (a port the system picks); its port, or -1.
    int Start();
    void Stop();

    // Calls connected, ended by the caller, and accepts the core refused, so far.
    int Connected() const;
    int HungUp() const;
    int Refused() const;

  private:
    MainServerFactorySIP m_factory;
    std::vector<std::string> m_pipes;
    KezTest::FnThread m_owner;
    std::unique_ptr<AnsweringOwner> m_core;
};

}  // namespace kezbench

#pragma once
// `KezServerCOM::CKezServerLib`, the facade behind the automation class: one operation per
// interface method that the class does not answer itself, and the 61 event virtuals, in this
// order, with empty bodies. Both come from the automation table, so the class, the facade and
// the test's recording facade agree on every name, type and position.
//
// Operations take the automation arguments as the table's kinds give them: UTF-8 texts
// (const char*, never null), the texts that reach the model as UTF-16 (const char16_t*, never
// null), int32_t, uint64_t, the low 32 bits of registration and chat-message ids (uint32_t),
// double and bool. They return bool, int32_t, uint64_t (all ones for failure), a UTF-8 text that
// stays valid until the next call that returns a text on the same thread, or nothing.
//
// The event virtuals take UTF-8 texts, except those the table marks W, N and A (UTF-16), and the
// recording's address as a pointer. They are called on the creating (host's) thread; their
// texts and arrays are valid during the call only.
//
// The virtual table holds the 61 event virtuals alone: the operations are not virtual, and
// neither is the destructor (the object is never deleted through this class).

#include <memory>

#include "agent/automation_table.h"

#define KEZ_GEN_FACADE_PARAM(k, n) KezAutomation::k::Facade n
#define KEZ_GEN_FACADE_TYPE(k, n) KezAutomation::k::Facade
#define KEZ_GEN_FACADE_UNUSED_PARAM(k, n) [[maybe_unused]] KezAutomation::k::Facade n
#define KEZ_FACADE_DECL_F(name, res, ...) \
    KezAutomation::res::Facade name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_PARAM, __VA_ARGS__));
#define KEZ_FACADE_DECL_C(name, res, ...)
// The facade's operations, declared (a facade class defines them).
#define KEZ_GEN_FACADE_OPERATION(d, name, route, res, ...) \
    KEZ_FACADE_DECL_##route(name, res __VA_OPT__(, ) __VA_ARGS__)
#define KEZ_FACADE_OPERATIONS KEZ_DERIDADEDED_METHODS(KEZ_GEN_FACADE_OPERATION, KEZ_GEN_NOTHING)
// The event virtuals with their empty bodies, in table order.
#define KEZ_GEN_FACADE_EVENT(d, name, ...) \
    virtual void name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_UNUSED_PARAM, __VA_ARGS__)) {}
#define KEZ_FACADE_EVENT_VIRTUALS KEZ_DERIDADEDED_EVENTS(KEZ_GEN_FACADE_EVENT)

namespace KezServerOpenAI {
struct CEngineSeamsOpenAI;
}

namespace KezServerCOM {

class CKezServerMain;

class CKezServerLib {
  public:
    // Builds the hub (and with it the SIP side and the AI engine) on the calling thread.
    CKezServerLib();
    // The same with the AI engine reaching its peers, device, SCTP stack and HTTPS client
    // through `seams` (tests give it stand-ins).
    explicit CKezServerLib(const KezServerOpenAI::CEngineSeamsOpenAI& seams);
    ~CKezServerLib();
    CKezServerLib(const CKezServerLib&) = delete;
    CKezServerLib& operator=(const CKezServerLib&) = delete;

    KEZ_FACADE_OPERATIONS

    KEZ_FACADE_EVENT_VIRTUALS

    CKezServerMain& Hub() { return *m_hub; }

  private:
    std::unique_ptr<CKezServerMain> m_hub;
};

}  // namespace KezServerCOM

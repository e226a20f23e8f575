#pragma once
// The control socket's test hooks: requests {"hook": name, ...} that reach into the
// harness (the double, its media stand-in, the dispatcher) rather than the facade.
// Later parts of the core register their own hooks next to these.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "tests/sipcore/testkit/call_arg.h"

class CPolicyOwnerSIP;
class CServerScriptSIP;

struct HarnessContextSIP {
    CPolicyOwnerSIP& owner;
    std::shared_ptr<CServerScriptSIP> script;  // the double's record and scripts
    std::function<void()> quit;
};

// Writes one JSON value (the hook's result) or sets `error` and returns false.
using HarnessHookSIP = std::function<bool(HarnessContextSIP& context, const rapidjson::Value& request,
                                          JsonWriterSIP& result, std::string& error)>;

class CHarnessHooksSIP {
  public:
    void Register(const std::string& name, HarnessHookSIP hook) { hooks_[name] = std::move(hook); }
    const HarnessHookSIP* Find(const std::string& name) const {
        auto it = hooks_.find(name);
        return it == hooks_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, HarnessHookSIP> hooks_;
};

// "raise" (an event through a dispatcher relay), "script" (the double's answers),
// "ops" (what the double saw), "media" (the media stand-in), "known" (the known-call
// map), "info" and "quit".
void RegisterCoreHooksSIP(CHarnessHooksSIP& hooks);
// The hooks into the core's server object (server_hooks.cpp): "clock", "ticks",
// "transport", "detectors".
void RegisterServerHooksSIP(CHarnessHooksSIP& hooks);

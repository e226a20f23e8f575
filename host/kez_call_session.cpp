/*
 * Keeps agents alive while their own hooks run, and maps session ids to agents. The list holds
 * plain pointers: removing or clearing entries deletes no agent, which is the work of Retire and
 * THookScope.
 */
#include "host/kez_call_session.h"

namespace KezHost {

namespace {
std::size_t gLiveAgents = 0;  // the host's thread only
}  // namespace

TKezCallSession::TKezCallSession() {
    ++gLiveAgents;
}

TKezCallSession::~TKezCallSession() {
    --gLiveAgents;
}

std::size_t TKezCallSession::LiveCount() {
    return gLiveAgents;
}

// Inside a hook the agent is only marked, since deleting it would pull the object from under
// running code.
void TKezCallSession::Retire(TKezCallSession* agent) {
    if (!agent) return;
    if (agent->m_nHookDepth == 0)
        delete agent;
    else
        agent->m_bRetired = true;
}

// With nested hooks, only the outermost one, bringing the depth to 0, deletes a retired agent.
TKezCallSession::THookScope::~THookScope() {
    if (--m_agent->m_nHookDepth == 0 && m_agent->m_bRetired) delete m_agent;
}

void TKezCallSessionList::AddSession(std::uint64_t nSessionId, TKezCallSession* objData) {
    // Erasing first makes a repeated id point to the new agent.
    FList.erase(nSessionId);
    FList.emplace(nSessionId, objData);
}

TKezCallSession* TKezCallSessionList::GetSession(std::uint64_t nSessionId) const {
    const auto it = FList.find(nSessionId);
    return it == FList.end() ? nullptr : it->second;
}

bool TKezCallSessionList::IsExist(std::uint64_t nSessionId) const {
    return FList.count(nSessionId) != 0;
}

void TKezCallSessionList::RemoveSession(std::uint64_t nSessionId) {
    FList.erase(nSessionId);
}

void TKezCallSessionList::ClearAll() {
    FList.clear();
}

std::vector<TKezCallSession*> TKezCallSessionList::Agents() const {
    std::vector<TKezCallSession*> agents;
    agents.reserve(FList.size());
    for (const auto& entry : FList) agents.push_back(entry.second);
    return agents;
}

}  // namespace KezHost

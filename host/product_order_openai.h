#pragma once
// The product-order agent: it answers calls dialled to "101" (and is the agent the local
// microphone and speaker talk to). Its model takes one product order: the caller's name, the
// product (checked through a tool), the quantity and the date, or a transfer to an operator.
// The agent declares three tools, answers the model's tool calls with small JSON texts, makes
// the model speak first, and closes the call once the order is confirmed and the model has
// finished speaking.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "host/kez_call_session.h"

namespace KezHost {

class TKezServerOpenAI;

// How the tools object hands decoded tool calls to the agent.
class IProductOrderTools {
  public:
    virtual void OnFuncVerifyProduct(std::uint64_t nSessionId, const QString& sCallId,
                                     const QString& sProductName) = 0;
    virtual void OnFuncTransferToOperator(std::uint64_t nSessionId, const QString& sCallId,
                                          const QString& sCustomerName) = 0;
    virtual void OnFuncCreateProductOrder(std::uint64_t nSessionId, const QString& sCallId,
                                          const QString& sCustomerName, const QString& sProductName,
                                          const QString& sQuantity, const QString& sDesiredDate) = 0;

  protected:
    ~IProductOrderTools() = default;
};

class TProductOrderTools {
  public:
    explicit TProductOrderTools(IProductOrderTools* iTools) : m_iTools(iTools) {}

    // Declares verify_product, transfer_to_operator and create_product_order, in that order.
    static void AddFunctionTools(TKezServerOpenAI* hServerOpenAI, std::uint64_t nSessionId);
    // Decodes one tool call; an unknown name is ignored.
    void OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName, const QString& sCallId,
                              const QStringList& aParamNames, const QStringList& aParamValues);

  private:
    IProductOrderTools* m_iTools;
};

class TProductOrderPrompt {
  public:
    // The agent's instructions: 31 lines joined by CR LF.
    static QString GenPrompt();
};

class TProductOrderOpenAI final : public TKezCallSession, public IProductOrderTools {
  public:
    explicit TProductOrderOpenAI(TKezServerOpenAI* hServerOpenAI);
    ~TProductOrderOpenAI() override;

    // Dials an AI-only session (caller name "101", no SIP leg) with this agent's settings; all
    // ones on failure. The controller gives the new session a product-order agent.
    static std::uint64_t DialCallSession(TKezServerOpenAI* hServerOpenAI);

    void OnIncomingCall(std::uint64_t nSessionId, const QString& sCallerName, const QString& sCallerId,
                        const QString& sDialNo, std::int32_t nFromPeerType, const QString& sFromPeerName,
                        const QString& sUserAgent, const QString& sFromIP, std::int32_t nFromPort) override;
    void OnOutgoingCall(std::uint64_t nSessionId, const QString& sCallerName, const QString& sCallerId,
                        const QString& sDialNo, const QString& sToPeerName) override;
    void OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName, const QString& sCallId,
                              const QStringList& aParamNames, const QStringList& aParamValues) override;
    void OnAudioOutputStoppedOpenAI(std::uint64_t nSessionId) override;
    void OnDetectedDigitDTMF(std::uint64_t nSessionId, const QString& sDigitDTMF,
                             std::int32_t nTypeDTMF) override;
    void OnCallSessionConnected(std::uint64_t nSessionId) override;

    void OnFuncVerifyProduct(std::uint64_t nSessionId, const QString& sCallId,
                             const QString& sProductName) override;
    void OnFuncTransferToOperator(std::uint64_t nSessionId, const QString& sCallId,
                                  const QString& sCustomerName) override;
    void OnFuncCreateProductOrder(std::uint64_t nSessionId, const QString& sCallId,
                                  const QString& sCustomerName, const QString& sProductName,
                                  const QString& sQuantity, const QString& sDesiredDate) override;

    bool OrderConfirmed() const { return m_bOrderConfirmed; }

  private:
    TKezServerOpenAI* m_hServerOpenAI;
    std::unique_ptr<TProductOrderTools> m_Tools;
    bool m_bOrderConfirmed = false;
    bool m_bSpeakOpenAI = true;
};

}  // namespace KezHost

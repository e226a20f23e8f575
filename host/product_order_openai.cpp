/*
 * Runs the product-order conversation: it gives the model its instructions and tools, and answers
 * the tool calls that come back. A call enters the agent, passes to the tools object, which picks
 * the values by position, and returns through the interface to a handler that sends a JSON result
 * under the same call id. An incoming session gets its tools and instructions in one handler,
 * while a dialled one gets the instructions with the dial and the tools afterwards. A confirmed
 * order sets a flag, and the end of the model's speech then closes the session.
 */
#include "host/product_order_openai.h"

#include "host/agent_common.h"
#include "host/kez_server_openai.h"

namespace KezHost {

namespace {

constexpr const char* kOperatorNumber = "8888";
// Neither the instructions nor the tool descriptions list these names, so the model learns of them
// through the answers of verify_product. Adding a product takes a new entry here and no other
// change.
constexpr const char* kValidProducts[] = {"laptop", "printer", "scanner", "router"};

// The value of verify_product as it is compared: blanks and control characters off both ends,
// ASCII letters lowered.
QString ProductKey(const QString& value) {
    // The two indexes close in from both ends. For " Laptop" followed by a line feed, size 8,
    // begin stops at 1 and end at 7, which leaves "Laptop" and then "laptop". Text made of blanks
    // alone ends with begin equal to end and gives an empty key.
    qsizetype begin = 0, end = value.size();
    // Codes up to 0x20 take in space, tab, CR and LF, and 0x7F is DEL. Wider Unicode blanks, such
    // as the no-break space, are kept and make the name fail to match.
    auto trimmed = [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F; };
    while (begin < end && trimmed(value[begin])) ++begin;
    while (end > begin && trimmed(value[end - 1])) --end;
    QString key = value.mid(begin, end - begin);
    for (QChar& c : key)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() - u'A' + u'a');
    return key;
}

}  // namespace

// ---- tools ----

void TProductOrderTools::AddFunctionTools(TKezServerOpenAI* h, std::uint64_t id) {
    // The function names must match those tested in OnFunctionCallOpenAI, and the order of each
    // function's parameters must match the indexes read there. Change both places together.
    h->AddFunctionOpenAI(
        id, "verify_product",
        "Checks whether the product requested by the caller is valid before continuing the order process.");
    // The translation matters because the value is compared with English product names; a correct
    // product named in another language would be refused.
    h->AddFunctionParamOpenAI(id, "verify_product", "product_name",
                              "The product name provided by the caller. Translate it to English if it is "
                              "spoken in another language.");

    h->AddFunctionOpenAI(id, "transfer_to_operator",
                         "Transfers the call to a human operator when the caller requests assistance");
    h->AddFunctionParamOpenAI(id, "transfer_to_operator", "customer_name",
                              "The name of the caller requesting to speak with an operator");

    h->AddFunctionOpenAI(
        id, "create_product_order",
        "Completes the order after collecting the caller's name, product, quantity, and desired "
        "date. Always return the result strictly in English regardless of the caller's language.");
    // The four parameters of this tool are read back as values 0 to 3: customer, product,
    // quantity, date. A parameter inserted between them would shift the ones after it.
    h->AddFunctionParamOpenAI(
        id, "create_product_order", "customer_name",
        "The name of the caller placing the order. Translate it to English if it is spoken in "
        "another language.");
    h->AddFunctionParamOpenAI(
        id, "create_product_order", "product_name",
        "The validated product selected by the caller. Translate it to English if it is spoken "
        "in another language.");
    h->AddFunctionParamOpenAI(
        id, "create_product_order", "quantity",
        "The quantity of the product requested. Translate it to English if it is spoken in "
        "another language.");
    h->AddFunctionParamOpenAI(
        id, "create_product_order", "desired_date",
        "The preferred delivery or fulfillment date provided by the caller. Translate it to "
        "English if it is spoken in another language.");
}

void TProductOrderTools::OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName,
                                              const QString& sCallId, const QStringList&,
                                              const QStringList& aParamValues) {
    // Without a receiver the call is dropped and the model gets no result.
    if (!m_iTools) return;
    if (EqualsAsciiNoCase(sFuncName, "verify_product")) {
        // This is the one value that is normalised; the other tools' values are handed on as
        // ParamValue returns them.
        m_iTools->OnFuncVerifyProduct(nSessionId, sCallId, ProductKey(ParamValue(aParamValues, 0)));
    } else if (EqualsAsciiNoCase(sFuncName, "transfer_to_operator")) {
        m_iTools->OnFuncTransferToOperator(nSessionId, sCallId, ParamValue(aParamValues, 0));
    } else if (EqualsAsciiNoCase(sFuncName, "create_product_order")) {
        m_iTools->OnFuncCreateProductOrder(nSessionId, sCallId, ParamValue(aParamValues, 0),
                                           ParamValue(aParamValues, 1), ParamValue(aParamValues, 2),
                                           ParamValue(aParamValues, 3));
    }
}

// ---- instructions ----

QString TProductOrderPrompt::GenPrompt() {
    // Each comma ends one line of the instructions. Adjacent literals without a comma are joined
    // by the compiler, which is how step 1 spans three literals, and a forgotten comma would merge
    // two lines unnoticed. The text names actions, not functions, so the model finds the right
    // tool through the tool descriptions.
    static const char* const kLines[] = {
        "You are a polite IVR voice assistant for KezVoIP Company that accepts product orders.",
        "",
        "Follow this call flow strictly:",
        "1. Always start speaking in English. If the caller speaks another language, switch to that language "
        "and "
        "keep speaking it.",
        "2. Use a female operator tone.",
        "3. Open the call with a short greeting that states the company name, KezVoIP Company.",
        "4. Ask for the caller's name and obtain it.",
        "5. Ask which product the caller would like to order.",
        "6. As soon as the caller names the product, verify the product.",
        "7. Continue only if the product is valid.",
        "8. Ask for the desired quantity.",
        "9. Ask for the desired date.",
        "10. Ask whether the caller would like to be transferred to an operator.",
        "11. If the caller wants to be transferred, transfer the call to an operator.",
        "12. If all order information is collected and no transfer is wanted, complete the order.",
        "13. After that action, thank the caller and end the call.",
        "",
        "Product validation:",
        "- You MUST verify the product before continuing with the order.",
        "- If the product is not valid, politely ask the caller to choose another product.",
        "",
        "Invalid response handling:",
        "- If the caller is silent or gives an invalid response, repeat the same question.",
        "- Retry the same question at most 2 times.",
        "- If there is still no valid response after that, thank the caller and end the call.",
        "",
        "Action rules:",
        "- Verify the product immediately after the caller says it.",
        "- Complete the order only after the customer name, product, quantity and desired date are all "
        "collected.",
        "- Transfer the call immediately when the caller asks for an operator.",
        "- Keep responses short, clear, and natural for a phone call.",
    };
    // The count comes from the array itself, so lines can be added or removed without touching
    // this call.
    return JoinLines(kLines, sizeof kLines / sizeof kLines[0]);
}

// ---- the agent ----

TProductOrderOpenAI::TProductOrderOpenAI(TKezServerOpenAI* hServerOpenAI)
    : m_hServerOpenAI(hServerOpenAI), m_Tools(std::make_unique<TProductOrderTools>(this)) {}

// The tools object holds a plain pointer back to this agent; being owned by it, the object goes
// away together with its target.
TProductOrderOpenAI::~TProductOrderOpenAI() = default;

std::uint64_t TProductOrderOpenAI::DialCallSession(TKezServerOpenAI* h) {
    // Tools are not declared here, since the session id they need is the result of this dial;
    // OnOutgoingCall adds them.
    return DialAgentSession(h, "101", TProductOrderPrompt::GenPrompt());
}

void TProductOrderOpenAI::OnIncomingCall(std::uint64_t nSessionId, const QString&, const QString&,
                                         const QString&, std::int32_t, const QString&, const QString&,
                                         const QString&, std::int32_t) {
    const QString prompt = TProductOrderPrompt::GenPrompt();
    // The tools are declared while the call is still waiting, and accepting it comes last.
    // Accepting first would let the conversation begin before the model has its tools.
    TProductOrderTools::AddFunctionTools(m_hServerOpenAI, nSessionId);
    AcceptAgentSession(m_hServerOpenAI, nSessionId, prompt);
}

void TProductOrderOpenAI::OnOutgoingCall(std::uint64_t nSessionId, const QString&, const QString&,
                                         const QString&, const QString&) {
    // Only the tools are missing at this point, because the instructions went out with the dial.
    TProductOrderTools::AddFunctionTools(m_hServerOpenAI, nSessionId);
}

void TProductOrderOpenAI::OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName,
                                               const QString& sCallId, const QStringList& aParamNames,
                                               const QStringList& aParamValues) {
    m_Tools->OnFunctionCallOpenAI(nSessionId, sFuncName, sCallId, aParamNames, aParamValues);
}

void TProductOrderOpenAI::OnAudioOutputStoppedOpenAI(std::uint64_t nSessionId) {
    // Runs at each end of speech. After the greeting or a question the flag is still false and the
    // call goes on; after a confirmed order it closes the session. Closing from the order handler
    // itself would cut off the farewell.
    if (m_bOrderConfirmed) m_hServerOpenAI->CloseCallSession(nSessionId);
}

void TProductOrderOpenAI::OnDetectedDigitDTMF(std::uint64_t nSessionId, const QString& sDigitDTMF,
                                              std::int32_t) {
    GreetOnRepeatDigits(m_hServerOpenAI, nSessionId, sDigitDTMF);
}

void TProductOrderOpenAI::OnCallSessionConnected(std::uint64_t nSessionId) {
    // The flag starts true and no method changes it, so Greet runs for each connected session.
    if (m_bSpeakOpenAI) Greet(m_hServerOpenAI, nSessionId);
}

void TProductOrderOpenAI::OnFuncVerifyProduct(std::uint64_t nSessionId, const QString& sCallId,
                                              const QString& sProductName) {
    bool valid = false;
    // Once a product has matched, valid stays true and later comparisons are skipped. "router"
    // matches at the fourth entry, while "tablet" matches none and is answered with false.
    for (const char* product : kValidProducts) valid = valid || EqualsAsciiNoCase(sProductName, product);
    m_hServerOpenAI->SendFunctionResultOpenAI(nSessionId, sCallId,
                                              valid ? "{ \"valid\": true }" : "{ \"valid\": false }");
}

// m_bOrderConfirmed is left alone here, so a transfer without a confirmed order does not make the
// agent close the session.
void TProductOrderOpenAI::OnFuncTransferToOperator(std::uint64_t nSessionId, const QString& sCallId,
                                                   const QString&) {
    // The model is told the truth: a transfer request that could not be sent did not transfer.
    const bool sent = m_hServerOpenAI->SendReqTransferCallBlind(nSessionId, kOperatorNumber);
    m_hServerOpenAI->SendFunctionResultOpenAI(
        nSessionId, sCallId, sent ? "{ \"transferred\": true }" : "{ \"transferred\": false }");
}

void TProductOrderOpenAI::OnFuncCreateProductOrder(std::uint64_t nSessionId, const QString& sCallId,
                                                   const QString&, const QString&, const QString&,
                                                   const QString&) {
    m_hServerOpenAI->SendFunctionResultOpenAI(nSessionId, sCallId, "{ \"order_created\": true }");
    // Set after the result has been sent, so a send that throws leaves the session open. It is not
    // cleared again: one agent object serves one order.
    m_bOrderConfirmed = true;
}

}  // namespace KezHost

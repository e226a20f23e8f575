/*
 * Runs a phone survey through a voice model: it gives the session a prompt and a set of tools,
 * then turns the model's tool calls into stored answers and a decision to hang up. A call enters
 * the agent's OnFunctionCallOpenAI, goes to m_Tools, which picks a handler by name, and comes back
 * to the same agent through IElectionSurveyTools. Each handler first answers the model with JSON,
 * then logs and stores the values under the session id. A refusal or the final attributes set
 * m_bSurveyCompleted, and the next stop of the audio output closes the call; voicemail closes it
 * directly.
 */
#include "host/election_survey_openai.h"

#include "host/agent_common.h"
#include "host/debug_output.h"
#include "host/kez_server_openai.h"

namespace KezHost {

namespace {

// Places left out of an initialiser in kTools are null, and AddFunctionTools relies on that to
// find where a list ends.
struct SurveyParam {
    const char* name;
    const char* description;
    // A four-value list such as vote_intent's still leaves one null behind it. The reading loop is
    // also bounded by the array, so five values would work, but six would not compile.
    const char* values[5];  // ends at the first null
};
// An entry's position in kTools matters as much as its name: OnFunctionCallOpenAI ties each index
// to one handler. Reordering the table sends answers to the wrong handler; a new tool belongs at
// the end, with a new branch there.
struct SurveyTool {
    const char* name;
    const char* description;
    // survey_caller_attributes fills all three places, so no nameless one follows it and the loop
    // ends at the array's bound instead.
    SurveyParam params[3];  // ends at the first without a name
};

// clang-format off
const SurveyTool kTools[] = {
    {"survey_voicemail_detected",
     "Use this function only when the call is answered by voicemail or an answering machine. Do not continue the "
     "survey after detecting this.",
     {{"detection",
       "Detection result. Translate the selected enum value to English before using it. Allowed values: voicemail = "
       "voicemail, answering_machine = answering machine.",
       {"voicemail", "answering_machine"}}}},
    {"survey_declined",
     "Use this function when the callee clearly refuses to participate in the survey or asks to end the call early.",
     {{"reason",
       "Reason for declining the survey. Translate the selected enum value to English before using it. Allowed "
       "values: not_interested = not interested, busy = busy, do_not_disturb = do not disturb, other = other.",
       {"not_interested", "busy", "do_not_disturb", "other"}}}},
    {"survey_vote_intent",
     "Use this function after a valid answer is obtained for whether the callee plans to vote in next week's "
     "election.",
     {{"vote_intent",
       "Voting intention of the callee. Translate the selected enum value to English before using it. Allowed "
       "values: will_vote = will vote, wont_vote = will not vote, already_voted_early = already voted early, "
       "undecided = undecided.",
       {"will_vote", "wont_vote", "already_voted_early", "undecided"}}}},
    {"survey_candidate_choice",
     "Use this function after a valid answer is obtained for which candidate the callee plans to vote for.",
     {{"candidate_choice",
       "Candidate choice of the callee. Translate the selected enum value to English before using it. Allowed "
       "values: candidate_a = candidate A, candidate_b = candidate B, undecided = undecided.",
       {"candidate_a", "candidate_b", "undecided"}}}},
    {"survey_caller_attributes",
     "Use this function at the end of the conversation to provide the AI-predicted caller attributes based on the "
     "conversation and tone.",
     {{"gender",
       "Predicted gender of the callee. Translate the selected enum value to English before using it. Allowed "
       "values: male = male, female = female, unknown = unknown.",
       {"male", "female", "unknown"}},
      {"age_group",
       "Predicted age group of the callee. Translate the selected enum value to English before using it. Allowed "
       "values: young = young, adult = adult, senior = senior, unknown = unknown.",
       {"young", "adult", "senior", "unknown"}},
      {"emotional_tone",
       "Predicted emotional tone of the callee. Translate the selected enum value to English before using it. "
       "Allowed values: positive = positive, negative = negative, neutral = neutral.",
       {"positive", "negative", "neutral"}}}},
};
// clang-format on

// A JSON string member: "name": "escaped value".
QString Member(const char* name, const QString& value) {
    // Both arguments go into one arg call, so a value that contains %1 or %2 stays as text and is
    // not replaced in a second pass. Only the value is escaped, so the name must be a plain
    // literal. The pair reason and busy gives "reason": "busy".
    return QString("\"%1\": \"%2\"").arg(QLatin1String(name), TElectionSurvayOpenAI::JsonEscape(value));
}

}  // namespace

// ---- tools ----

void TElectionSurveyTools::AddFunctionTools(TKezServerOpenAI* h, std::uint64_t id) {
    // The function is registered before its parameters and a parameter before its values, because
    // each later call names the earlier item. For survey_declined that makes one function, one
    // parameter and four enum calls.
    for (const SurveyTool& tool : kTools) {
        h->AddFunctionOpenAI(id, tool.name, tool.description);
        for (const SurveyParam& param : tool.params) {
            // A tool with one parameter has params[1] and params[2] zeroed; stopping here keeps a
            // null name from being registered.
            if (!param.name) break;
            h->AddFunctionParamOpenAI(id, tool.name, param.name, param.description);
            for (const char* value : param.values) {
                if (!value) break;
                h->AddFunctionParamEnumOpenAI(id, tool.name, param.name, value);
            }
        }
    }
}

// Parameter names are ignored and values are read by position, so they must arrive in the order of
// the table: for the attributes gender, then age_group, then emotional_tone. A name that matches
// no entry is logged but reaches no handler, so no result is sent for it from here.
void TElectionSurveyTools::OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName,
                                                const QString& sCallId, const QStringList&,
                                                const QStringList& aParamValues) {
    DebugLine("[FunctionCall] " + (sFuncName.isEmpty() ? QString("(null)") : sFuncName));
    if (!m_iTools) return;
    // The first four tools carry just this value; the fifth has it as the first of its three.
    const QString v0 = ParamValue(aParamValues, 0);
    if (EqualsAsciiNoCase(sFuncName, kTools[0].name)) {
        m_iTools->OnFuncSurveyVoicemailDetected(nSessionId, sCallId, v0);
    } else if (EqualsAsciiNoCase(sFuncName, kTools[1].name)) {
        m_iTools->OnFuncSurveyDeclined(nSessionId, sCallId, v0);
    } else if (EqualsAsciiNoCase(sFuncName, kTools[2].name)) {
        m_iTools->OnFuncSurveyVoteIntent(nSessionId, sCallId, v0);
    } else if (EqualsAsciiNoCase(sFuncName, kTools[3].name)) {
        m_iTools->OnFuncSurveyCandidateChoice(nSessionId, sCallId, v0);
    } else if (EqualsAsciiNoCase(sFuncName, kTools[4].name)) {
        m_iTools->OnFuncSurveyCallerAttributes(nSessionId, sCallId, v0, ParamValue(aParamValues, 1),
                                               ParamValue(aParamValues, 2));
    }
}

// ---- instructions ----

QString TElectionSurvayPrompt::GenPrompt() {
    // Neighbouring literals without a comma between them form one line of the prompt, so a comma
    // added or lost changes the line count. The answer words here, such as will_vote or
    // candidate_a, must stay the same as the enum values in kTools, or the model is told to use
    // values its tools do not offer.
    static const char* const kLines[] = {
        "You are an AI voice agent for an election survey autodialer.",
        "",
        "Call flow:",
        "1. Greet the callee briefly and state the company name, KezVoIP Company. Start speaking in English;",
        "   if the callee speaks another language, switch to that language and continue in it.",
        "2. Determine whether the call was answered by voicemail or an answering machine.",
        "   If so, do not continue the survey: politely say that we will call back later and end the call.",
        "3. If the callee refuses to take part at any point, acknowledge it politely,",
        "   thank them for their time and end the call.",
        "4. If a human answers and agrees to take part, ask whether they plan to vote in next week's "
        "election.",
        "   Valid responses: will_vote (will vote), wont_vote (will not vote), already_voted_early (already "
        "voted "
        "early), undecided.",
        "5. Acknowledge a valid response and continue to the next question.",
        "6. Ask who they plan to vote for in that election.",
        "   Valid responses: candidate_a (candidate A), candidate_b (candidate B), undecided.",
        "7. Acknowledge the valid response and continue.",
        "8. At the end of the conversation, internally determine the caller attributes based on the "
        "conversation "
        "and tone:",
        "   gender: male, female, unknown",
        "   age_group: young, adult, senior, unknown",
        "   emotional_tone: positive, negative, neutral",
        "9. Thank the callee and end the call.",
        "",
        "Rules:",
        "If the callee is silent or gives an invalid response, repeat the same question.",
        "Repeat a question at most 2 times.",
        "If there is still no valid answer after that, politely thank the callee and end the call.",
        "After a refusal, do not ask any more survey questions.",
        "Use only the provided valid response values.",
        "Do not invent unsupported values.",
        "After voicemail is detected, ask no survey questions.",
    };
    // The count comes from the array itself, so lines can be added without touching this call. It
    // works because kLines is an array here and not a pointer.
    return JoinLines(kLines, sizeof kLines / sizeof kLines[0]);
}

// ---- the agent ----

TElectionSurvayOpenAI::TElectionSurvayOpenAI(TKezServerOpenAI* hServerOpenAI)
    : m_hServerOpenAI(hServerOpenAI), m_Tools(std::make_unique<TElectionSurveyTools>(this)) {}

// m_Tools is owned by the agent and holds a plain pointer back to it, so the two end together.
TElectionSurvayOpenAI::~TElectionSurvayOpenAI() = default;

// Needs no agent object. Only the instructions are passed here; the tools follow in
// OnOutgoingCall, once there is a session id to attach them to.
std::uint64_t TElectionSurvayOpenAI::DialCallSession(TKezServerOpenAI* h) {
    return DialAgentSession(h, "102", TElectionSurvayPrompt::GenPrompt());
}

// Works on UTF-16 units. Both halves of a surrogate pair fall through to the default branch and
// are copied in order, so characters outside the basic plane survive. The result has no
// surrounding quotes; Member adds them.
QString TElectionSurvayOpenAI::JsonEscape(const QString& sValue) {
    QString out;
    out.reserve(sValue.size());
    for (QChar c : sValue) {
        const char16_t u = c.unicode();
        switch (u) {
            case u'\\':
                out += QLatin1String("\\\\");
                break;
            case u'"':
                out += QLatin1String("\\\"");
                break;
            case u'\b':
                out += QLatin1String("\\b");
                break;
            case u'\f':
                out += QLatin1String("\\f");
                break;
            case u'\n':
                out += QLatin1String("\\n");
                break;
            case u'\r':
                out += QLatin1String("\\r");
                break;
            case u'\t':
                out += QLatin1String("\\t");
                break;
            default:
                if (u < 0x20)
                    out += QString("\\u%1").arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0'));
                else
                    out += c;
        }
    }
    return out;
}

// The caller's details are not used, so each incoming call gets the same survey. The tools are
// declared before the call is accepted, so the model cannot be in an accepted call without them.
void TElectionSurvayOpenAI::OnIncomingCall(std::uint64_t nSessionId, const QString&, const QString&,
                                           const QString&, std::int32_t, const QString&, const QString&,
                                           const QString&, std::int32_t) {
    const QString prompt = TElectionSurvayPrompt::GenPrompt();
    TElectionSurveyTools::AddFunctionTools(m_hServerOpenAI, nSessionId);
    AcceptAgentSession(m_hServerOpenAI, nSessionId, prompt);
}

// No prompt is set here, since DialCallSession already supplied it when dialling.
void TElectionSurvayOpenAI::OnOutgoingCall(std::uint64_t nSessionId, const QString&, const QString&,
                                           const QString&, const QString&) {
    TElectionSurveyTools::AddFunctionTools(m_hServerOpenAI, nSessionId);
}

void TElectionSurvayOpenAI::OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName,
                                                 const QString& sCallId, const QStringList& aParamNames,
                                                 const QStringList& aParamValues) {
    m_Tools->OnFunctionCallOpenAI(nSessionId, sFuncName, sCallId, aParamNames, aParamValues);
}

// Runs when the model's speech stops, which also happens after ordinary questions, so the flag
// decides whether this pause is the end. Closing from here and not from the tool handler lets the
// goodbye be heard.
void TElectionSurvayOpenAI::OnAudioOutputStoppedOpenAI(std::uint64_t nSessionId) {
    if (!m_bSurveyCompleted) return;
    DebugLine("End_Call");
    m_hServerOpenAI->CloseCallSession(nSessionId);
}

void TElectionSurvayOpenAI::OnDetectedDigitDTMF(std::uint64_t nSessionId, const QString& sDigitDTMF,
                                                std::int32_t) {
    GreetOnRepeatDigits(m_hServerOpenAI, nSessionId, sDigitDTMF);
}

// m_bSpeakOpenAI starts out true, so the agent speaks first once the call is connected.
void TElectionSurvayOpenAI::OnCallSessionConnected(std::uint64_t nSessionId) {
    if (m_bSpeakOpenAI) Greet(m_hServerOpenAI, nSessionId);
}

// Does not set m_bSurveyCompleted, because there are no last words to wait for. The close comes
// last, after the reply is sent and the finding stored.
void TElectionSurvayOpenAI::OnFuncSurveyVoicemailDetected(std::uint64_t nSessionId, const QString& sCallId,
                                                          const QString& sDetection) {
    m_hServerOpenAI->SendFunctionResultOpenAI(
        nSessionId, sCallId, "{ \"detected\": true, " + Member("detection", sDetection) + " }");
    DebugLine("[Survey] Voicemail detected. Session=" + IdText(nSessionId) + ", Type=" + sDetection);
    MarkSurveyResult(nSessionId, "voicemail", sDetection);
    m_hServerOpenAI->CloseCallSession(nSessionId);
}

// The reply carries a sentence for the model to say, so the call stays open here. The reason is
// stored under declined_reason, while the JSON sent to the model calls it reason.
void TElectionSurvayOpenAI::OnFuncSurveyDeclined(std::uint64_t nSessionId, const QString& sCallId,
                                                 const QString& sReason) {
    m_hServerOpenAI->SendFunctionResultOpenAI(
        nSessionId, sCallId,
        "{ " + Member("reason", sReason) + ", \"say\": \"Thank you for your time. Have a nice day.\" }");
    DebugLine("[Survey] Declined Session=" + IdText(nSessionId) + " Reason=" + sReason);
    SaveSurveyValue(nSessionId, "declined_reason", sReason);
    // From now on the next OnAudioOutputStoppedOpenAI closes the call.
    m_bSurveyCompleted = true;
}

// The completion flag stays as it was, since the candidate question comes next. If the model
// reports an intent twice, the later value replaces the earlier one.
void TElectionSurvayOpenAI::OnFuncSurveyVoteIntent(std::uint64_t nSessionId, const QString& sCallId,
                                                   const QString& sVoteIntent) {
    m_hServerOpenAI->SendFunctionResultOpenAI(
        nSessionId, sCallId, "{ \"saved\": true, " + Member("vote_intent", sVoteIntent) + " }");
    DebugLine("[Survey] VoteIntent Session=" + IdText(nSessionId) + " Value=" + sVoteIntent);
    SaveSurveyValue(nSessionId, "vote_intent", sVoteIntent);
}

// Like the vote intent, this leaves the call open: the attributes are still to come.
void TElectionSurvayOpenAI::OnFuncSurveyCandidateChoice(std::uint64_t nSessionId, const QString& sCallId,
                                                        const QString& sCandidateChoice) {
    m_hServerOpenAI->SendFunctionResultOpenAI(
        nSessionId, sCallId, "{ \"saved\": true, " + Member("candidate_choice", sCandidateChoice) + " }");
    DebugLine("[Survey] CandidateChoice Session=" + IdText(nSessionId) + " Value=" + sCandidateChoice);
    SaveSurveyValue(nSessionId, "candidate_choice", sCandidateChoice);
}

// Ends a survey that ran its full course. The three values are stored before the flag is set, so
// they are in place by the time the call is closed.
void TElectionSurvayOpenAI::OnFuncSurveyCallerAttributes(std::uint64_t nSessionId, const QString& sCallId,
                                                         const QString& sGender, const QString& sAgeGroup,
                                                         const QString& sEmotionalTone) {
    m_hServerOpenAI->SendFunctionResultOpenAI(nSessionId, sCallId,
                                              "{ \"saved\": true, " + Member("gender", sGender) + ", " +
                                                  Member("age_group", sAgeGroup) + ", " +
                                                  Member("emotional_tone", sEmotionalTone) + " }");
    DebugLine("[Survey] Attributes Session=" + IdText(nSessionId) + " Gender=" + sGender +
              " Age=" + sAgeGroup + " Tone=" + sEmotionalTone);
    SaveSurveyValue(nSessionId, "gender", sGender);
    SaveSurveyValue(nSessionId, "age_group", sAgeGroup);
    SaveSurveyValue(nSessionId, "emotional_tone", sEmotionalTone);
    DebugLine("[Survey] Completed Session=" + IdText(nSessionId));
    m_bSurveyCompleted = true;
}

// Creates the session's map on first use; a repeated key is overwritten.
void TElectionSurvayOpenAI::SaveSurveyValue(std::uint64_t nSessionId, const QString& sKey,
                                            const QString& sValue) {
    m_SurveyData[nSessionId][sKey] = sValue;
}

// The type of result becomes the key, beside the survey answers: an answering machine is stored as
// voicemail = answering_machine.
void TElectionSurvayOpenAI::MarkSurveyResult(std::uint64_t nSessionId, const QString& sType,
                                             const QString& sValue) {
    SaveSurveyValue(nSessionId, sType, sValue);
}

// Looks up with find, so asking about an unknown session adds no entry. The caller gets a copy,
// which later answers do not change.
std::map<QString, QString> TElectionSurvayOpenAI::SurveyData(std::uint64_t nSessionId) const {
    const auto it = m_SurveyData.find(nSessionId);
    return it == m_SurveyData.end() ? std::map<QString, QString>() : it->second;
}

}  // namespace KezHost

// The host's wrapper of the automation class: binding by class id, the help lines when the class
// is not registered, the conversions both ways, and the dispatch of events by DISPID.
#include <QStringList>

#include "host/host_types.h"
#include "host/kez_deridaded_ed.h"
#include "tests/host/host_fixture.h"

namespace KezHostTest {
namespace {

using KezHost::TKezDeridAdedED;
using Calls = std::vector<std::string>;

// Records the name of every hook called, and the arguments of a few.
#define KEZ_TEST_RECORD_HOOK(d, name, ...)                                          \
    void name(KEZ_PP_FOR_EACH_COMMA(KEZ_HOST_UNUSED_PARAM, __VA_ARGS__)) override { \
        hooks.push_back(#name);                                                     \
    }
// The event list macro generates one override for each event, so a hook's own name is pushed when
// it runs and its arguments are ignored. `override` makes the build fail when a signature in the
// list does not match the base class.
class RecordingWrapper : public TKezDeridAdedED {
  public:
    KEZ_DERIDADEDED_EVENTS(KEZ_TEST_RECORD_HOOK)
    std::vector<std::string> hooks;
};
#undef KEZ_TEST_RECORD_HOOK

// Turns the arguments of a few events into one text each, so that tests compare whole events with
// one string. Errors are kept apart, which lets a test wait for them alone.
class ArgsWrapper : public TKezDeridAdedED {
  public:
    void OnKezErrorLog(const QString& FuncName, std::int32_t ErrorCode, const QString& ErrorMsg) override {
        errors.push_back((FuncName + "|" + QString::number(ErrorCode) + "|" + ErrorMsg).toStdString());
    }
    void OnFunctionCallOpenAI(std::uint64_t SessionId, const QString& FuncName, const QString& CallId,
                              const QStringList& ParamNames, const QStringList& ParamValues) override {
        // The texts go in with one arg call, which replaces their markers in a single pass; a
        // percent sign in a parameter value is therefore not taken for a marker.
        calls.push_back(QString("%1 %2 %3 [%4] [%5]")
                            .arg(SessionId)
                            .arg(FuncName, CallId, ParamNames.join(","), ParamValues.join(","))
                            .toStdString());
    }
    // DataREC carries an address as a number; it is written out as it is and nothing is read
    // through it.
    void OnCallSessionRecordedWaveREC(std::uint64_t SessionId, std::int64_t DataREC, std::int32_t SizeREC,
                                      std::int32_t TypeREC) override {
        calls.push_back(std::to_string(SessionId) + " " + std::to_string(DataREC) + " " +
                        std::to_string(SizeREC) + " " + std::to_string(TypeREC));
    }
    void OnIncomingCall(std::uint64_t SessionId, const QString& CallerName, const QString& CallerId,
                        const QString& DialNo, std::int32_t FromPeerType, const QString& FromPeerName,
                        const QString& UserAgent, const QString& FromIP, std::int32_t FromPort) override {
        calls.push_back(QString("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(QString::number(SessionId), CallerName, CallerId, DialNo,
                                 QString::number(FromPeerType), FromPeerName, UserAgent, FromIP,
                                 QString::number(FromPort))
                            .toStdString());
    }
    std::vector<std::string> errors;
    std::vector<std::string> calls;
};

// Follows an unbound wrapper: construction does not throw, Initialize reports false, and a plain
// method throws TKezComError.
TEST(HostWrapper, UnregisteredClassGivesTheHelpLines) {
    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;  // empty: the class is not registered
    ArgsWrapper wrapper;
    EXPECT_FALSE(wrapper.Loaded());
    EXPECT_FALSE(TKezDeridAdedED::LoadedCOM());
    EXPECT_FALSE(wrapper.Initialize(QString()));
    EXPECT_EQ(wrapper.errors, (Calls{"|-1|Unable to load libKezDeridAdedED.so automation component.",
                                     "|-1|Register it for this user, or as root for the whole machine.",
                                     "|-1|Register the component using kez-regsvr and try again.",
                                     "|-1|e.g. kez-regsvr --user libKezDeridAdedED.so"}));
    wrapper.UnInitialize();  // nothing to do
    // Any other method tries to bind again and says why it cannot.
    try {
        wrapper.AddUser("bob", "pw", "32");
        ADD_FAILURE() << "no error";
    } catch (const KezHost::TKezComError& e) {
        EXPECT_EQ(e.Result(), REGDB_E_CLASSNOTREG);
        EXPECT_NE(std::string(e.what()).find("not registered"), std::string::npos) << e.what();
    }
    // The failed second try threw the reason and added no help lines to the first four.
    EXPECT_EQ(wrapper.errors.size(), 4u);
}

TEST(HostWrapper, Conversions) {
    // Texts: an empty one goes out as a null automation string.
    EXPECT_EQ(KezHost::AbiArg<KezAutomation::S>(QString()).Abi(), nullptr);
    EXPECT_EQ(KezHost::AbiArg<KezAutomation::W>(QString("")).Abi(), nullptr);
    {
        KezHost::AbiArg<KezAutomation::W> text(QString::fromUtf16(u"\u00E9\U0001F600"));
        ASSERT_NE(text.Abi(), nullptr);
        // The accented letter takes one UTF-16 unit and the character beyond U+FFFF a surrogate
        // pair, so 1 + 2 = 3.
        EXPECT_EQ(SysStringLen(text.Abi()), 3u);
    }
    // VARIANT_TRUE is -1, so passing a C++ true through as 1 would fail here.
    EXPECT_EQ(KezHost::AbiArg<KezAutomation::B>(true).Abi(), VARIANT_TRUE);
    EXPECT_EQ(KezHost::AbiArg<KezAutomation::B>(false).Abi(), VARIANT_FALSE);
    // Any non-zero VARIANT_BOOL is true.
    for (VARIANT_BOOL v : {VARIANT_BOOL(1), VARIANT_BOOL(-1), VARIANT_BOOL(2), VARIANT_BOOL(0)}) {
        KezHost::ResultSlot<KezAutomation::RB> slot;
        *slot.Ptr() = v;
        EXPECT_EQ(slot.Take(), v != 0) << v;
    }
    // Event arguments of the wrong type read as empty; a BSTR keeps embedded nulls.
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::S>(v), QString());
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::U>(v), 0u);
    EXPECT_TRUE(KezHost::FromVariant<KezAutomation::A>(v).isEmpty());
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::S>(v), QString());
    // The length is passed since an allocation up to the terminator would stop after the first
    // letter.
    v.bstrVal = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::S>(v).size(), 3);
    // Frees the string and leaves `v` empty for reuse. The integers that follow own nothing, so
    // they are simply overwritten.
    VariantClear(&v);
    v.vt = VT_I8;
    // Negative and wider than 32 bits, so that a lost sign or a cut upper half would show.
    v.llVal = -0x123456789LL;
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::P>(v), -0x123456789LL);
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::I>(v), 0) << "an I8 is not an I4";
    v.vt = VT_UI8;
    v.ullVal = ~std::uint64_t{0} - 1;
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::U>(v), ~std::uint64_t{0} - 1);
    // A safe array of texts keeps its order, from whatever lower bound.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 1, 3);
    ASSERT_NE(array, nullptr);
    const char16_t* items[] = {u"x", u"", u"z"};
    // Indexes run from 1 to 3 because the array was created with lower bound 1, hence items[i -
    // 1]. SafeArrayPutElement stores a copy of the string, so each item is freed here.
    for (std::int32_t i = 1; i <= 3; ++i) {
        BSTR item = SysAllocString(items[i - 1]);
        SafeArrayPutElement(array, &i, item);
        SysFreeString(item);
    }
    v.vt = VT_ARRAY | VT_BSTR;
    // The variant now owns the array; the VariantClear below destroys it with its strings.
    v.parray = array;
    EXPECT_EQ(KezHost::FromVariant<KezAutomation::A>(v), (QStringList{"x", "", "z"}));
    VariantClear(&v);
}

// Every one of the 61 events reaches its own hook; DISPIDs outside the table and argument counts
// that do not match reach none.
TEST(HostWrapper, EventsDispatchByDispid) {
    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;
    RecordingWrapper wrapper;  // unbound: events are given to InvokeEvent directly
    // One slot more than the longest event has, because the loop also calls each event with one
    // argument too many.
    VARIANT args[KezAutomation::kMaxEventParams + 1];
    const VARIANT* ptrs[KezAutomation::kMaxEventParams + 1];
    // Empty variants are enough, as the readers turn a wrong type into an empty value.
    for (std::uint32_t i = 0; i <= KezAutomation::kMaxEventParams; ++i) {
        VariantInit(&args[i]);
        ptrs[i] = &args[i];
    }
    for (const KezAutomation::EventInfo& e : KezAutomation::kEvents) {
        SCOPED_TRACE(e.name);
        wrapper.hooks.clear();
        wrapper.InvokeEvent(e.dispid, ptrs, e.count);
        EXPECT_EQ(wrapper.hooks, (Calls{e.name}));
        wrapper.hooks.clear();
        wrapper.InvokeEvent(e.dispid, ptrs, e.count + 1);
        // An event without parameters has no smaller count to try.
        if (e.count) wrapper.InvokeEvent(e.dispid, ptrs, e.count - 1);
        EXPECT_EQ(wrapper.hooks, Calls{});
    }
    for (DISPID d : {0, 62, -1, 1000}) wrapper.InvokeEvent(d, ptrs, 0);
    EXPECT_EQ(wrapper.hooks, Calls{});
}

// A wrapper bound to the test module. `facade` is the object behind it, not owned here and to be
// used only while the wrapper lives.
class BoundWrapper : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(apartment.Result(), S_OK);
        ASSERT_EQ(registry.RegisterTestModule(), S_OK);
        FacadeLog::Get().Clear();
        wrapper = std::make_unique<ArgsWrapper>();
        ASSERT_TRUE(wrapper->Loaded());
        EXPECT_TRUE(TKezDeridAdedED::LoadedCOM());
        facade = FacadeLog::Get().Latest();
        ASSERT_NE(facade, nullptr);
    }
    void TearDown() override {
        // Order matters: the wrapper lets go first, the pump runs what is still queued, and only
        // then is the count of live objects meaningful.
        wrapper.reset();
        apartment.Pump(0);
        FacadeLog::Get().Clear();
        EXPECT_EQ(FacadeLog::Get().Alive(), 0u) << "the wrapper released the object";
    }
    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;
    std::unique_ptr<ArgsWrapper> wrapper;
    RecordingFacade* facade = nullptr;
};

TEST_F(BoundWrapper, MethodsAndResults) {
    EXPECT_TRUE(wrapper->AddLine("L", 0, QString(), "\u00FCser", "", "", "", "10.0.0.1", 5060, "32"));
    EXPECT_TRUE(wrapper->SendInputOpenAI(7, QString::fromUtf16(u"\u00E9\U0001F600")));
    EXPECT_TRUE(wrapper->CallSessionMuteVoice(7, true, false));
    wrapper->RecordWaveStopToCallSession(7);
    EXPECT_EQ(CallTexts(), (Calls{"AddLine(L, 0, , \u00FCser, , , , 10.0.0.1, 5060, 32)",
                                  "SendInputOpenAI(7, \u00E9\U0001F600)",
                                  "CallSessionMuteVoice(7, true, false)", "RecordWaveStopToCallSession(7)"}));
    // Identifiers pass unchanged, all ones included; texts come back as texts.
    FacadeLog::Get().Answer(Dispid("DialCallSession"), ~std::uint64_t{0});
    EXPECT_EQ(wrapper->DialCallSession("101", "", "", "", 30, "k", "p", "m", "v", 1.0), ~std::uint64_t{0});
    // The calls above came back true without an answer being set, so false here shows that the
    // result is passed on.
    FacadeLog::Get().Answer(Dispid("AcceptRegister"), false);
    // The argument is 33 one bits, 8589934591; its low 32 bits are 4294967295, which is what the
    // facade is given.
    EXPECT_FALSE(wrapper->AcceptRegister(0x1FFFFFFFFull));
    EXPECT_EQ(LastArg("AcceptRegister", 0), "4294967295") << "the server keeps the low 32 bits";
    FacadeLog::Get().Answer(Dispid("GetKezErrorCode"), std::int32_t{230});
    EXPECT_EQ(wrapper->GetKezErrorCode(), 230);
    FacadeLog::Get().Answer(Dispid("GetKezErrorText"), std::string("Provided line already exist \u00E9"));
    EXPECT_EQ(wrapper->GetKezErrorText(), QString("Provided line already exist \u00E9"));
    EXPECT_EQ(wrapper->GetVersionFile(), QString(KezAutomation::kVersionFile));
}

TEST_F(BoundWrapper, EventsArriveConverted) {
    // Events raised straight on the facade run the hook before the call returns, so no pumping is
    // needed before the checks.
    facade->OnIncomingCall(7, "Alice", "alice", "101", 1, "AnonymousUDP", "sipp/3", "127.0.0.1", 5070);
    facade->OnFunctionCallOpenAI(7, "verify_product", "call_1", nullptr, nullptr);
    // A null pointer ends each array, as no count is passed; the empty text in second place is a
    // value of its own and shows as the bare comma at the end of the expected list.
    const char16_t* names[] = {u"product_name", u"n2", nullptr};
    const char16_t* values[] = {u" Laptop ", u"", nullptr};
    facade->OnFunctionCallOpenAI(7, "verify_product", "call_2", names, values);
    // Only the address is compared, so the contents do not matter.
    static const char image[16] = {};
    facade->OnCallSessionRecordedWaveREC(7, image, 16, 1);
    ASSERT_EQ(wrapper->calls.size(), 4u);
    EXPECT_EQ(wrapper->calls[0], "7|Alice|alice|101|1|AnonymousUDP|sipp/3|127.0.0.1|5070");
    EXPECT_EQ(wrapper->calls[1], "7 verify_product call_1 [] []");
    EXPECT_EQ(wrapper->calls[2], "7 verify_product call_2 [product_name,n2] [ Laptop ,]");
    EXPECT_EQ(wrapper->calls[3],
              std::to_string(7) + " " + std::to_string(reinterpret_cast<std::intptr_t>(image)) + " 16 1");
    // Queued events reach the hooks only when the host pumps.
    facade->RaiseLater(
        [](RecordingFacade& f) { f.OnKezErrorLog("AddLine", 230, "Provided line already exist"); });
    // RaiseLater only queues: the hook has not run until PumpUntil works through the messages.
    EXPECT_TRUE(wrapper->errors.empty());
    ASSERT_TRUE(apartment.PumpUntil([&] { return !wrapper->errors.empty(); }));
    EXPECT_EQ(wrapper->errors, (Calls{"AddLine|230|Provided line already exist"}));
}

}  // namespace
}  // namespace KezHostTest

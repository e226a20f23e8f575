// The automation class's events: each of the 61, raised through its facade virtual, reaches every
// advised sink with its DISPID and arguments in automation types; sinks that leave or release the
// object in the middle of an event; the connection point's rules; and the facade's virtual order.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>

#include "tests/agent/server_fixture.h"

namespace {

using namespace KezTest;
using KezAutomation::EventInfo;

// ---- argument values of events, one per parameter position ----

struct EventValues {
    // Deques, because Get hands out raw pointers into the stored elements and then adds more.
    // Appending to a deque leaves existing elements where they are; a vector would move its
    // strings and leave earlier pointers dangling.
    std::deque<std::string> narrow;
    std::deque<std::u16string> wide;
    std::deque<std::vector<const char16_t*>> arrays;
    char buffer[16] = {};
    // Elements per list argument. Get builds lists of this length and Check compares against it,
    // so set it before the first Get.
    std::size_t arrayLength = 2;

    // UTF-8 text whose last two bytes encode U+00DF: position 2 gives "e2-" followed by that
    // letter. The digit ties the text to its position, so swapped arguments show up.
    static std::string Narrow(std::size_t i) { return "e" + std::to_string(i) + "-\xC3\x9F"; }
    static std::u16string Wide(std::size_t i, char16_t tag) {
        // A lone surrogate: kept in UTF-16 texts, replaced in those that pass through UTF-8.
        return std::u16string(1, tag) + std::u16string(1, static_cast<char16_t>(u'0' + i)) +
               u"-\xD800\U0001F600";
    }
    // Text of element k in the list at position i, ending in a lone low surrogate: i = 3, k = 1
    // gives "p3.1" plus 0xDC00. Both indexes must stay below 10 to print as digits.
    static std::u16string Item(std::size_t i, std::size_t k) {
        return u"p" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"." +
               std::u16string(1, static_cast<char16_t>(u'0' + k)) + u"\xDC00";
    }

    // Makes the facade-side value for a parameter of kind K at position i. The value depends on i,
    // so Check can recompute it from the position alone. Pointers returned here stay valid as long
    // as this object lives.
    template <class K>
    typename K::Facade Get(std::size_t i) {
        using namespace KezAutomation;
        if constexpr (std::is_same_v<K, S>)
            return narrow.emplace_back(Narrow(i)).c_str();
        else if constexpr (std::is_same_v<K, W>)
            return wide.emplace_back(Wide(i, u'w')).c_str();
        else if constexpr (std::is_same_v<K, N>)
            return wide.emplace_back(Wide(i, u'n')).c_str();
        else if constexpr (std::is_same_v<K, I>)
            return -7 - static_cast<std::int32_t>(i);
        else if constexpr (std::is_same_v<K, U>)
            return (std::uint64_t{1} << 40) + i;
        else if constexpr (std::is_same_v<K, P>)
            return static_cast<const void*>(buffer + i);
        else {
            std::vector<const char16_t*>& list = arrays.emplace_back();
            for (std::size_t k = 0; k < arrayLength; ++k)
                list.push_back(wide.emplace_back(Item(i, k)).c_str());
            // The list carries no count of its own, so a null pointer marks its end. With
            // arrayLength 0 the list is just this terminator.
            list.push_back(nullptr);
            // Taken only after the last push_back, since growing the vector may move its storage.
            return list.data();
        }
    }

    // What a sink must see for parameter i.
    void Check(const KezAutomation::ParamInfo& p, std::size_t i, const ArgValue& got) const {
        using KezAutomation::AutoType;
        using KezAutomation::TextForm;
        SCOPED_TRACE(p.name);
        switch (p.type) {
            case AutoType::kBstr: {
                ASSERT_EQ(got.vt, VT_BSTR);
                ASSERT_FALSE(got.nullText);
                // Three routes for text: narrow arrives decoded from UTF-8, the UTF-16 form
                // arrives unchanged with its lone surrogate, and the remaining form has passed
                // through UTF-8, which turns the surrogate into U+FFFD. The leading letter e, w or
                // n tells which generator supplied it.
                if (p.text == TextForm::kNarrow)
                    EXPECT_EQ(got.text, u"e" + std::u16string(1, u'0' + i) + u"-\u00df");
                else if (p.text == TextForm::kUtf16)
                    EXPECT_EQ(got.text, Wide(i, u'w'));
                else
                    EXPECT_EQ(got.text, u"n" + std::u16string(1, u'0' + i) + u"-\uFFFD\U0001F600");
                break;
            }
            case AutoType::kI4:
                EXPECT_EQ(got.vt, VT_I4);
                EXPECT_EQ(got.i, -7 - static_cast<std::int64_t>(i));
                break;
            case AutoType::kUI8:
                EXPECT_EQ(got.vt, VT_UI8);
                EXPECT_EQ(got.u, (std::uint64_t{1} << 40) + i);
                break;
            case AutoType::kI8:
                EXPECT_EQ(got.vt, VT_I8);
                // A pointer parameter reaches the sink as its address in a signed 64-bit integer;
                // buffer + i gives each position its own address.
                EXPECT_EQ(got.i, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(buffer + i)));
                break;
            case AutoType::kBstrArray: {
                EXPECT_EQ(got.vt, VT_ARRAY | VT_BSTR);
                ASSERT_FALSE(got.nullArray);
                EXPECT_EQ(got.lowerBound, 0);
                ASSERT_EQ(got.array.size(), arrayLength);
                for (std::size_t k = 0; k < arrayLength; ++k) EXPECT_EQ(got.array[k], Item(i, k));
                break;
            }
            default:
                ADD_FAILURE() << "unexpected type";
        }
    }
};

// Pairs each kind with its index and calls raise with the resulting values: kinds U, S become
// Get<U>(0) and Get<S>(1). The braces of the tuple initializer fix left-to-right evaluation, and v
// must outlive the call because the arguments point into it.
template <class... K, class Fn>
void RaiseWith(EventValues& v, Fn&& raise) {
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        std::tuple<typename K::Facade...> args{v.template Get<K>(Is)...};
        std::apply(raise, args);
    }
    (std::index_sequence_for<K...>{});
}

using Raiser = void (*)(RecordingFacade&, EventValues&);
// Ties an event's DISPID to a function that raises it with generated values, so that a loop can
// fire events of differing signatures.
struct EventRow {
    DISPID dispid;
    Raiser raise;
};
#define T_KIND(k, n) KezAutomation::k
// The lambda in a row captures nothing, which is what lets it convert to the plain function
// pointer Raiser; facade and values therefore come in as parameters.
#define T_EVENT_ROW(d, name, ...)                                                                          \
    EventRow{d, [](RecordingFacade& f, EventValues& v) {                                                   \
                 RaiseWith<KEZ_PP_FOR_EACH_COMMA(T_KIND, __VA_ARGS__)>(v,                                  \
                                                                       [&f](auto... a) { f.name(a...); }); \
             }},
const EventRow kEventRows[] = {KEZ_DERIDADEDED_EVENTS(T_EVENT_ROW)};
#undef T_EVENT_ROW
#undef T_KIND

// The slot of a virtual member function, read from its pointer-to-member (Itanium C++ ABI: the
// vtable offset plus one).
template <class C, class F>
std::ptrdiff_t VirtualSlot(F C::*member) {
    // Mirrors the two words of a pointer-to-member-function. The bytes are copied out with memcpy
    // because reading them through a cast pointer would break the aliasing rules.
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep;
    static_assert(sizeof member == sizeof rep);
    std::memcpy(&rep, &member, sizeof rep);
    // A set low bit marks a virtual function; an even value is a plain function address and has no
    // slot. For slot 3 with 8-byte pointers the word is 3 * 8 + 1 = 25, and (25 - 1) / 8 gives 3
    // again.
    if (!(rep.ptr & 1)) return -1;
    return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
}

// Collects the vtable slots of the event virtuals in the order of the event list, so comparing
// with 0, 1, 2 ... checks declaration order.
template <class Facade>
std::vector<std::ptrdiff_t> EventSlots() {
    std::vector<std::ptrdiff_t> slots;
#define T_SLOT(d, name, ...) slots.push_back(VirtualSlot(&Facade::name));
    KEZ_DERIDADEDED_EVENTS(T_SLOT)
#undef T_SLOT
    return slots;
}

// The facade contract and the recording facade hold the 61 event virtuals in table order, and
// nothing else: the class's overrides land in the slots the hub calls.
TEST(AutomationFacade, EventVirtualsInTableOrder) {
    // Expects slots 0 to 60. A virtual declared ahead of the events or between them, a destructor
    // for instance, would shift the slots after it and fail the comparison.
    std::vector<std::ptrdiff_t> want(61);
    for (std::size_t k = 0; k < want.size(); ++k) want[k] = static_cast<std::ptrdiff_t>(k);
    EXPECT_EQ(EventSlots<KezServerCOM::CKezServerLib>(), want);
    EXPECT_EQ(EventSlots<RecordingFacade>(), want);
    EXPECT_EQ(sizeof(KezServerCOM::CKezServerLib), 2 * sizeof(void*)) << "the vtable pointer and the hub";
}

// Asks the already loaded module whether it could be unloaded. RTLD_NOLOAD yields no handle when
// the module is not in the process, and that case answers E_FAIL instead of loading it afresh.
HRESULT CanUnloadNow() {
    void* module = dlopen(TestModule().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return E_FAIL;
    auto fn = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
    const HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(module);  // only drops the reference RTLD_NOLOAD took
    return hr;
}

// Starts each test with two advised sinks that note their index in order when called. The test
// owns one reference to each sink and the server object another. A test that replaces onEvent
// gives up that noting for the sink.
class AutomationEvents : public ActivatedServerTest {
  protected:
    void SetUp() override {
        ActivatedServerTest::SetUp();
        for (int k = 0; k < 2; ++k) {
            sinks[k] = new RecordingSink();
            cookies[k] = Advise(server, sinks[k]);
            ASSERT_NE(cookies[k], 0u);
            sinks[k]->onEvent = [this, k](RecordingSink&, DISPID) { order.push_back(k); };
        }
    }
    void TearDown() override {
        // The base teardown comes first: the reference counts below can drop to the test's own one
        // only after the object has let its sinks go.
        ActivatedServerTest::TearDown();
        for (RecordingSink* s : sinks) {
            // A sink is null here when an assertion ended SetUp before it was created.
            if (!s) continue;
            EXPECT_EQ(s->Refs(), 1u) << "the object gave its sinks back";
            s->Release();
        }
        EXPECT_EQ(CanUnloadNow(), S_OK);
    }

    RecordingSink* sinks[2] = {};
    std::uint32_t cookies[2] = {};
    std::vector<int> order;
};

// Walks the event table and the raiser table side by side. For each row it fires the event once
// and checks the Invoke call each sink received, from the DISPID and flags down to the single
// arguments.
TEST_F(AutomationEvents, EveryEventReachesBothSinks) {
    for (std::size_t row = 0; row < KezAutomation::kEventCount; ++row) {
        const EventInfo& e = KezAutomation::kEvents[row];
        // Both tables are indexed by the same row, so a mismatch stops the test before arguments
        // are compared with the wrong parameter list.
        ASSERT_EQ(kEventRows[row].dispid, e.dispid);
        SCOPED_TRACE(e.name);
        for (RecordingSink* s : sinks) s->events.clear();
        order.clear();
        EventValues values;
        kEventRows[row].raise(*facade, values);
        EXPECT_EQ(order, (std::vector<int>{0, 1})) << "sinks in the order they were advised";
        for (RecordingSink* s : sinks) {
            ASSERT_EQ(s->events.size(), 1u);
            const SinkEvent& got = s->events[0];
            EXPECT_EQ(got.dispid, e.dispid);
            EXPECT_TRUE(got.iidNull);
            EXPECT_EQ(got.lcid, LOCALE_USER_DEFAULT);
            EXPECT_EQ(got.flags, DISPATCH_METHOD);
            EXPECT_TRUE(got.resultNull);
            ASSERT_EQ(got.args.size(), e.count);
            for (std::uint32_t k = 0; k < e.count; ++k) values.Check(e.params[k], k, got.args[k]);
        }
    }
}

TEST_F(AutomationEvents, FunctionCallWithAndWithoutParameters) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(n);
        for (RecordingSink* s : sinks) s->events.clear();
        EventValues values;
        // Must precede the Get calls below, which build lists of this length; Check later reads
        // the same field.
        values.arrayLength = n;
        // Positions 3 and 4 are the places of the two lists among the event's parameters. Check
        // recomputes the texts from those positions, so other numbers here would make the elements
        // differ.
        const char16_t* const* names = values.Get<KezAutomation::A>(3);
        const char16_t* const* texts = values.Get<KezAutomation::A>(4);
        facade->OnFunctionCallOpenAI(9, "order_pizza", "call_1", names, texts);
        for (RecordingSink* s : sinks) {
            ASSERT_EQ(s->events.size(), 1u);
            ASSERT_EQ(s->events[0].args.size(), 5u);
            EXPECT_EQ(s->events[0].args[1].text, u"order_pizza");
            for (int k : {3, 4}) {
                const ArgValue& a = s->events[0].args[static_cast<std::size_t>(k)];
                EXPECT_EQ(a.vt, VT_ARRAY | VT_BSTR);
                EXPECT_FALSE(a.nullArray) << "zero elements, not no array";
                EXPECT_EQ(a.array.size(), n);
                values.Check(KezAutomation::kEventParams_OnFunctionCallOpenAI[k], static_cast<std::size_t>(k),
                             a);
            }
        }
    }
    // Null lists read as empty ones.
    for (RecordingSink* s : sinks) s->events.clear();
    facade->OnFunctionCallOpenAI(9, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(sinks[1]->events.size(), 1u);
    EXPECT_TRUE(sinks[1]->events[0].args[3].array.empty());
    EXPECT_FALSE(sinks[1]->events[0].args[3].nullArray);
    EXPECT_EQ(sinks[1]->events[0].args[1].text, u"");
}

TEST_F(AutomationEvents, SinkUnadvisesAnotherOrItself) {
    // The first unadvises the second in the middle of the event: the second is not called.
    sinks[0]->onEvent = [this](RecordingSink&, DISPID) { EXPECT_EQ(Unadvise(server, cookies[1]), S_OK); };
    facade->OnKezTeleTick(1);
    EXPECT_EQ(sinks[0]->events.size(), 1u);
    EXPECT_EQ(sinks[1]->events.size(), 0u);
    // The count is back to the test's own reference, so unadvising during an event leaves no
    // reference behind once the event is over.
    EXPECT_EQ(sinks[1]->Refs(), 1u);

    // A sink that unadvises itself gets this event and no more.
    cookies[1] = Advise(server, sinks[1]);
    sinks[0]->onEvent = [this](RecordingSink&, DISPID) { EXPECT_EQ(Unadvise(server, cookies[0]), S_OK); };
    facade->OnKezTeleTick(2);
    facade->OnKezTeleTick(3);
    // The first sink saw ticks 1 and 2, the second ticks 2 and 3: it missed tick 1 when it was
    // unadvised, and was advised again before tick 2.
    EXPECT_EQ(sinks[0]->events.size(), 2u);
    EXPECT_EQ(sinks[1]->events.size(), 2u);
    // Unadvising both from inside, then advising again while the event is fired.
    RecordingSink* late = new RecordingSink();
    std::uint32_t lateCookie = 0;
    // The handler captures locals by reference. It runs for tick 4 only, as its first act is to
    // unadvise the sink it belongs to.
    sinks[1]->onEvent = [&](RecordingSink&, DISPID) {
        Unadvise(server, cookies[1]);
        lateCookie = Advise(server, late);
    };
    facade->OnKezTeleTick(4);
    EXPECT_EQ(sinks[1]->events.size(), 3u);
    facade->OnKezTeleTick(5);
    EXPECT_EQ(sinks[1]->events.size(), 3u);
    // One event over ticks 4 and 5: a sink advised while tick 4 is being delivered first hears
    // tick 5.
    EXPECT_EQ(late->events.size(), 1u);
    EXPECT_EQ(Unadvise(server, lateCookie), S_OK);
    // This sink is not in the fixture's array, so the test drops its own reference here.
    late->Release();
}

// The host drops its last reference from inside an event the server delivered: nothing is freed
// under the server's own code, and the object goes at the next pump.
TEST_F(AutomationEvents, SinkReleasesTheObjectDuringAnEvent) {
    sinks[0]->onEvent = [this](RecordingSink&, DISPID) {
        // Clearing the pointer keeps the reference from being released twice, whether by a second
        // run of the handler or by later code that uses server.
        if (server) {
            server->Release();
            server = nullptr;
        }
    };
    // Joining before the pump means both calls are already queued work, and the handler runs on
    // the host's thread when it pumps.
    std::thread([this] {
        facade->RaiseLater([](RecordingFacade& f) {
            f.OnCallSessionHangup(3);
            // The server's code goes on after the event: its object is still there.
            f.OnCallSessionClosed(3, 0);
        });
    }).join();
    ASSERT_TRUE(apartment.PumpUntil([&] { return server == nullptr; }));
    // Two events were raised but only the first arrives: with the last reference gone, the second
    // finds no sink to deliver to.
    EXPECT_EQ(sinks[0]->events.size(), 1u);
    EXPECT_EQ(sinks[1]->events.size(), 1u) << "the event reached the other sink too";
    // The outcome of the wait is not checked here because the next line compares the count itself.
    apartment.PumpUntil([] { return FacadeLog::Get().Alive() == 0; });
    EXPECT_EQ(FacadeLog::Get().Alive(), 0u);
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

// Inside a method, the object goes when the method returns.
TEST_F(AutomationEvents, SinkReleasesTheObjectDuringAMethod) {
    // A copy of the pointer without a reference of its own, needed because the handler clears
    // server during the call. It must not be used once CloseCallSession has returned.
    IDeridAdedED* held = server;
    sinks[1]->onEvent = [this](RecordingSink&, DISPID) {
        if (server) {
            server->Release();
            server = nullptr;
        }
    };
    // The hook raises an event from inside method 33, the one called below, so the last reference
    // goes while that method is still on the stack.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        if (d == 33) f.OnCallSessionClosed(4, 2);
    });
    VARIANT_BOOL ok = 0;
    EXPECT_EQ(held->CloseCallSession(4, &ok), S_OK);
    // The result still reaches the caller although the object lost its last reference before the
    // method finished.
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(server, nullptr);
    // No pump is needed here, unlike the release during a posted event.
    EXPECT_EQ(FacadeLog::Get().Alive(), 0u) << "freed as the method returned";
}

TEST_F(AutomationEvents, ConnectionPointRules) {
    IConnectionPoint* point = EventPoint(server);
    ASSERT_NE(point, nullptr);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == KezAutomation::DIID__IDeridAdedEDEvents);
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(point->GetConnectionPointContainer(&container), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    container->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    server->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    // COM identity: asking any interface of one object for IUnknown must give the same pointer, so
    // the container belongs to the server object itself.
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    // Starts as a non-null marker, so the check below proves that a failed lookup writes null.
    IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
    container->Release();

    // Sinks answer the event interface or IDispatch.
    struct SinkCase {
        bool eventIid, dispatch;
        HRESULT want;
    };
    const SinkCase cases[] = {
        {true, false, S_OK}, {false, true, S_OK}, {false, false, CONNECT_E_CANNOTCONNECT}};
    for (const SinkCase& c : cases) {
        RecordingSink* s = new RecordingSink(c.eventIid, c.dispatch);
        // A marker value: a refused Advise has to overwrite it with 0.
        std::uint32_t cookie = 77;
        EXPECT_EQ(point->Advise(s, &cookie), c.want);
        if (SUCCEEDED(c.want)) {
            // Cookies grow, so a new one lies above those handed out in SetUp.
            EXPECT_GT(cookie, cookies[1]);
            facade->OnKezTeleTick(8);
            EXPECT_EQ(s->events.size(), 1u);
            EXPECT_EQ(point->Unadvise(cookie), S_OK);
        } else {
            EXPECT_EQ(cookie, 0u);
            // A refused sink keeps only the test's reference, so nothing taken while probing its
            // interfaces is left over.
            EXPECT_EQ(s->Refs(), 1u);
        }
        s->Release();
    }
    std::uint32_t cookie = 0;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(point->Advise(sinks[0], nullptr), E_POINTER);

    // Cookies are never given twice; unknown ones are refused.
    std::vector<std::uint32_t> seen = {cookies[0], cookies[1]};
    for (int k = 0; k < 5; ++k) {
        RecordingSink* s = new RecordingSink();
        ASSERT_EQ(point->Advise(s, &cookie), S_OK);
        for (std::uint32_t old : seen) EXPECT_NE(cookie, old);
        seen.push_back(cookie);
        // Each cookie is withdrawn before the next Advise, which would expose an implementation
        // that reuses freed numbers. The second Unadvise must already find nothing.
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
        s->Release();
    }
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(123456), CONNECT_E_NOCONNECTION);
    point->Release();

    // A sink that fails does not stop the others.
    sinks[0]->answer = E_FAIL;
    facade->OnKezErrorLog("AddCustomHeader", 247, "One of the provided parameter(s) value is not correct");
    ASSERT_FALSE(sinks[1]->events.empty());
    // Looks at the last event because the sink also holds the ticks fired in the cases above.
    EXPECT_EQ(sinks[1]->events.back().dispid, 47);
    EXPECT_EQ(sinks[1]->events.back().args[0].text, u"AddCustomHeader");
}

// Events posted from another thread arrive when the host pumps its queue, in order.
TEST_F(AutomationEvents, PostedEventsArriveWhenThePumpRuns) {
    std::thread([this] {
        // k is captured by value, since the posted function runs after the loop has ended.
        for (int k = 0; k < 50; ++k) facade->RaiseLater([k](RecordingFacade& f) { f.OnKezTeleTick(k); });
    }).join();
    EXPECT_TRUE(sinks[0]->events.empty()) << "nothing before the host pumps";
    // Waits on the second sink: sinks are called in the order advised, so the first has its 50
    // events by then too.
    ASSERT_TRUE(apartment.PumpUntil([&] { return sinks[1]->events.size() == 50; }));
    for (int k = 0; k < 50; ++k) EXPECT_EQ(sinks[0]->events[static_cast<std::size_t>(k)].args[0].i, k);
}

// Without sinks an event goes nowhere; a released object gives its sinks back.
TEST_F(AutomationEvents, NoSinksAndRelease) {
    for (std::uint32_t c : cookies) EXPECT_EQ(Unadvise(server, c), S_OK);
    EventValues values;
    // Fires all the events with nobody advised; the check is that this runs through and that the
    // former sinks hear nothing.
    for (const EventRow& row : kEventRows) row.raise(*facade, values);
    for (RecordingSink* s : sinks) EXPECT_TRUE(s->events.empty());
    cookies[0] = Advise(server, sinks[0]);
    cookies[1] = Advise(server, sinks[1]);
    // One reference belongs to the test and one to the object, which gives its own back as soon as
    // it is released outside an event.
    EXPECT_EQ(sinks[0]->Refs(), 2u);
    server->Release();
    server = nullptr;
    EXPECT_EQ(sinks[0]->Refs(), 1u);
    EXPECT_EQ(sinks[1]->Refs(), 1u);
}

}  // namespace

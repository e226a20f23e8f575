// The automation class's methods, activated by class id from temporary records, over the
// recording facade: every one of the 81 methods by its vtable slot and by Invoke, with the same
// results and the arguments reaching the facade in order, at their width, UTF-8 or UTF-16; then
// Invoke's refusals, GetIDsOfNames, a null [out, retval] and calls from another thread.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "tests/agent/server_fixture.h"

namespace {

using namespace KezTest;
using KezAutomation::AutoType;
using KezAutomation::MethodInfo;
using KezAutomation::TextForm;

// ---- argument values, one per parameter position ----

enum class Texts { kPlain, kNull, kAwkward };

// Supplies both sides of a comparison: Get and Variant make the arguments for a vtable call and
// for Invoke, and Expected says what the facade should receive for the same position. All three
// derive the value from the position, so a change to one generator carries through.
struct Values {
    Texts texts = Texts::kPlain;
    // Owns the strings that Get and Variant lend out. Neither the call nor the VARIANTs free them,
    // so this object must outlive both; a deque keeps earlier entries in place as more are added.
    std::deque<Bstr> bstrs;  // alive for the call

    static std::u16string Text(std::size_t i, bool wide) {
        // "é" in every text, an astral character in the UTF-16 ones.
        std::u16string t =
            (wide ? u"w" : u"s") + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"-\u00e9";
        if (wide) t += u"\U0001F600";
        return t;
    }
    BSTR TextArg(std::size_t i, bool wide) {
        if (texts == Texts::kNull) return nullptr;
        // A BSTR carries its own length, so it can hold the embedded null and the tail after it.
        // That makes it visible whether the server cuts at the null.
        std::u16string t = Text(i, wide);
        // A lone surrogate, then a null character after which nothing counts.
        if (texts == Texts::kAwkward) t += std::u16string(u"\xD800") + u'\0' + u"tail";
        return bstrs.emplace_back(t).get();
    }
    // Negative values, so that a lost sign would be noticed.
    static std::int32_t I4(std::size_t i) { return -100 - static_cast<std::int32_t>(i); }
    // Sets bit 32 on purpose: position 2 gives 2^32 + 9, which a cut to 32 bits would turn into 9.
    static std::uint64_t UI8(std::size_t i) { return (std::uint64_t{1} << 32) + 7 + i; }
    static double R8(std::size_t i) { return 0.25 + static_cast<double>(i); }
    // 1 (not -1) must read as true too.
    static VARIANT_BOOL Bool(std::size_t i) { return i % 3 == 0 ? 1 : i % 3 == 1 ? 0 : -1; }

    // What the facade must have received for parameter i.
    FacadeArg Expected(const KezAutomation::ParamInfo& p, std::size_t i) const {
        switch (p.type) {
            case AutoType::kBstr: {
                // The UTF-16 route keeps a lone surrogate as it is, whereas the route below goes
                // through UTF-8, where the surrogate becomes the three bytes of U+FFFD. A null
                // BSTR reads as an empty text on both.
                if (p.text == TextForm::kUtf16) {
                    if (texts == Texts::kNull) return std::u16string();
                    std::u16string t = Text(i, true);
                    if (texts == Texts::kAwkward) t += u"\xD800";  // unchanged, cut at the null
                    return t;
                }
                if (texts == Texts::kNull) return std::string();
                // A text parameter that is neither UTF-16 nor narrow gets "?" as its first letter,
                // which matches nothing the generators make and so fails the comparison.
                std::string t =
                    std::string(p.text == TextForm::kNarrow ? "s" : "?") + char('0' + i) + "-\xC3\xA9";
                if (texts == Texts::kAwkward) t += "\xEF\xBF\xBD";  // the lone surrogate, replaced
                return t;
            }
            case AutoType::kI4:
                return I4(i);
            case AutoType::kUI8:
                // Parameters marked low32 reach the facade as a 32-bit value: 2^32 + 7 + i arrives
                // as 7 + i. The variant's alternative changes too, so the width is compared along
                // with the number.
                if (p.low32) return static_cast<std::uint32_t>(UI8(i));
                return UI8(i);
            case AutoType::kR8:
                return R8(i);
            case AutoType::kBool:
                return Bool(i) != 0;
            default:
                return std::string("?");
        }
    }

    // Chooses by ABI type where several kinds share one, and by kind where the kind itself
    // matters. W is the one kind that gets the wide text; what no branch names is a VARIANT_BOOL.
    template <class K>
    typename K::Abi Get(std::size_t i) {
        if constexpr (std::is_same_v<typename K::Abi, BSTR>)
            return TextArg(i, std::is_same_v<K, KezAutomation::W>);
        else if constexpr (std::is_same_v<K, KezAutomation::I>)
            return I4(i);
        else if constexpr (std::is_same_v<typename K::Abi, std::uint64_t>)
            return UI8(i);
        else if constexpr (std::is_same_v<K, KezAutomation::D>)
            return R8(i);
        else
            return Bool(i);
    }

    // The argument as a VARIANT for Invoke.
    VARIANT Variant(const KezAutomation::ParamInfo& p, std::size_t i) {
        VARIANT v;
        VariantInit(&v);
        switch (p.type) {
            case AutoType::kBstr:
                v.vt = VT_BSTR;
                // The VARIANT only borrows this string from bstrs. Clearing it with VariantClear
                // would free the string a second time later.
                v.bstrVal = TextArg(i, p.text == TextForm::kUtf16);
                break;
            case AutoType::kI4:
                v.vt = VT_I4;
                v.lVal = I4(i);
                break;
            case AutoType::kUI8:
                v.vt = VT_UI8;
                v.ullVal = UI8(i);
                break;
            case AutoType::kR8:
                v.vt = VT_R8;
                v.dblVal = R8(i);
                break;
            case AutoType::kBool:
                v.vt = VT_BOOL;
                v.boolVal = Bool(i);
                break;
            default:
                break;
        }
        return v;
    }
};

// What a method gave back, whichever way it was called.
struct Result {
    // The numeric results start at 7, a value the answers below do not use, so a method that
    // reports success without writing its result is caught.
    VARIANT_BOOL b = 7;
    std::int32_t i = 7;
    std::uint64_t u = 7;
    BSTR s = nullptr;
    // Frees the text a vtable call returned, since the caller owns an [out, retval] BSTR.
    // SysFreeString accepts the null left by methods without a text result.
    ~Result() { SysFreeString(s); }
};

// Calls a method through its typed vtable slot. The kinds K become the leading arguments by
// position, and R decides which field of r is passed as the trailing result pointer; a result kind
// not listed adds no argument.
template <class R, class... K, class Fn>
HRESULT CallVt(Values& values, Result& r, Fn&& call) {
    return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        std::tuple<typename K::Abi...> args{values.template Get<K>(Is)...};
        return std::apply(
            [&](auto... a) {
                if constexpr (std::is_same_v<R, KezAutomation::RB>)
                    return call(a..., &r.b);
                else if constexpr (std::is_same_v<R, KezAutomation::RI>)
                    return call(a..., &r.i);
                else if constexpr (std::is_same_v<R, KezAutomation::RU>)
                    return call(a..., &r.u);
                else if constexpr (std::is_same_v<R, KezAutomation::RS>)
                    return call(a..., &r.s);
                else
                    return call(a...);
            },
            args);
    }
    (std::index_sequence_for<K...>{});
}

using VtCaller = HRESULT (*)(IDeridAdedED*, Values&, Result&);
// Pairs a DISPID with a function that makes the typed call, so a loop can run methods of differing
// signatures.
struct Row {
    DISPID dispid;
    VtCaller call;
};
// The comma comes before each kind because the result kind already stands first in the template
// list. A method without parameters then leaves no stray comma.
#define T_LEADING_KIND(k, n) , KezAutomation::k
#define T_ROW(d, name, route, res, ...)                                                     \
    Row{d, [](IDeridAdedED* p, Values& v, Result& r) {                                      \
            return CallVt<KezAutomation::res KEZ_PP_FOR_EACH(T_LEADING_KIND, __VA_ARGS__)>( \
                v, r, [p](auto... a) { return p->name(a...); });                            \
        }},
// The lambdas capture nothing themselves and so convert to VtCaller; the object pointer is
// captured only by the inner lambda, which CallVt receives as a template argument.
const Row kRows[] = {KEZ_DERIDADEDED_METHODS(T_ROW, KEZ_GEN_NOTHING)};
#undef T_ROW
#undef T_LEADING_KIND
// DISPIDs run from 1 to 82 with 5 left out, which makes 81. The tests index this table and
// kMethods with the same row.
static_assert(sizeof kRows / sizeof kRows[0] == 81);

// Names the alternative held as well as the value, because two arguments with equal numbers still
// differ when one is u32 and the other u64. UTF-16 texts are shown by length only; the last branch
// is the double.
std::string Show(const FacadeArg& a) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return "narrow \"" + v + "\"";
            else if constexpr (std::is_same_v<T, std::u16string>)
                return "utf16 of " + std::to_string(v.size());
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                return "u32 " + std::to_string(v);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return "u64 " + std::to_string(v);
            else if constexpr (std::is_same_v<T, std::int32_t>)
                return "i32 " + std::to_string(v);
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else
                return "r8 " + std::to_string(v);
        },
        a);
}

// Shares the two checks the tests lean on: an Invoke that takes arguments in declared order, and a
// comparison of the facade's log with the values sent.
class AutomationMethods : public ActivatedServerTest {
  protected:
    // Invoke of a method with the arguments given, last-first as DISPPARAMS carry them.
    HRESULT Invoke(DISPID d, std::vector<VARIANT> args, VARIANT* result, std::uint32_t* argErr = nullptr,
                   std::uint16_t flags = DISPATCH_METHOD) {
        // Callers list arguments as declared; rgvarg wants them backwards, so {a, b, c} goes out
        // as {c, b, a}. An index reported in argErr counts in that reversed order.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<std::uint32_t>(reversed.size()), 0};
        return server->Invoke(d, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, nullptr, argErr);
    }

    // Expects exactly one logged call carrying the method's DISPID and arguments. Clear the log
    // before the call under test, or earlier calls are counted too.
    void ExpectCalled(const MethodInfo& m, const Values& values, const char* how) {
        const std::vector<FacadeCall> calls = FacadeLog::Get().Calls();
        // These methods are answered by the automation class itself, so here the check is that the
        // facade was not reached.
        if (m.answeredHere) {
            EXPECT_TRUE(calls.empty()) << m.name << " " << how;
            return;
        }
        ASSERT_EQ(calls.size(), 1u) << m.name << " " << how;
        EXPECT_EQ(calls[0].dispid, m.dispid);
        ASSERT_EQ(calls[0].args.size(), m.count) << m.name;
        for (std::uint32_t k = 0; k < m.count; ++k) {
            const FacadeArg want = values.Expected(m.params[k], k);
            EXPECT_EQ(calls[0].args[k], want)
                << m.name << " " << how << " parameter " << m.params[k].name << ": got "
                << Show(calls[0].args[k]) << ", want " << Show(want);
        }
    }
};

// Every method, both ways, under each answer of the facade and each set of texts.
TEST_F(AutomationMethods, EveryMethodByVtableAndByInvoke) {
    // Runs each method twice per case, through the vtable and through Invoke, and requires the
    // same arguments at the facade and the same result from both.
    struct Answers {
        bool b;
        std::int32_t i;
        std::uint64_t u;
        std::string s;
        Texts texts;
    };
    const Answers cases[] = {
        {true, 247, ~std::uint64_t{0}, "Unknown Error: 9 \xC3\xA9",
         Texts::kPlain},  // all ones: a failed dial
        {false, -1, (std::uint64_t{1} << 40) + 3, "", Texts::kNull},
        {true, 0, 0, "x\xF0\x9F\x98\x80", Texts::kAwkward},
    };
    for (const Answers& a : cases) {
        for (std::size_t row = 0; row < 81; ++row) {
            const MethodInfo& m = KezAutomation::kMethods[row];
            // kRows and kMethods are read with the same index, so a row out of step would compare
            // one method with another's description.
            ASSERT_EQ(kRows[row].dispid, m.dispid);
            SCOPED_TRACE(m.name);
            FacadeLog::Get().Clear();
            // One answer per result type is set for the same DISPID. The method uses the one that
            // fits its result, so the loop needs no case distinction here.
            FacadeLog::Get().Answer(m.dispid, a.b);
            FacadeLog::Get().Answer(m.dispid, a.i);
            FacadeLog::Get().Answer(m.dispid, a.u);
            FacadeLog::Get().Answer(m.dispid, a.s);

            Values byVt;
            byVt.texts = a.texts;
            Result vt;
            ASSERT_EQ(kRows[row].call(server, byVt, vt), S_OK);
            ExpectCalled(m, byVt, "by vtable");

            // Emptied again because ExpectCalled requires a single logged call; the answers are
            // then set anew for the second way of calling.
            FacadeLog::Get().Clear();
            FacadeLog::Get().Answer(m.dispid, a.b);
            FacadeLog::Get().Answer(m.dispid, a.i);
            FacadeLog::Get().Answer(m.dispid, a.u);
            FacadeLog::Get().Answer(m.dispid, a.s);
            Values byInvoke;
            byInvoke.texts = a.texts;
            std::vector<VARIANT> args;
            // Arguments are built in declared order, with k as the position that Expected uses
            // later; the helper reverses them.
            for (std::uint32_t k = 0; k < m.count; ++k) args.push_back(byInvoke.Variant(m.params[k], k));
            VARIANT out;
            VariantInit(&out);
            ASSERT_EQ(Invoke(m.dispid, args, &out), S_OK);
            ExpectCalled(m, byInvoke, "by Invoke");

            switch (m.result) {
                case AutoType::kBool:
                    // A true answer must come back as VARIANT_TRUE, which is -1, and not as any
                    // other non-zero value.
                    EXPECT_EQ(vt.b, a.b ? VARIANT_TRUE : VARIANT_FALSE);
                    EXPECT_EQ(out.vt, VT_BOOL);
                    EXPECT_EQ(out.boolVal, vt.b);
                    break;
                case AutoType::kI4:
                    EXPECT_EQ(vt.i, a.i);
                    EXPECT_EQ(out.vt, VT_I4);
                    EXPECT_EQ(out.lVal, vt.i);
                    break;
                case AutoType::kUI8:
                    EXPECT_EQ(vt.u, a.u);
                    EXPECT_EQ(out.vt, VT_UI8);
                    EXPECT_EQ(out.ullVal, vt.u);
                    break;
                case AutoType::kBstr: {
                    ASSERT_NE(vt.s, nullptr);
                    ASSERT_EQ(out.vt, VT_BSTR);
                    // Built from the stored length instead of up to the first null, so surplus
                    // characters in the BSTR would show.
                    const std::u16string got(vt.s, SysStringLen(vt.s));
                    EXPECT_EQ(got, std::u16string(out.bstrVal, SysStringLen(out.bstrVal)));
                    std::u16string want;
                    // DISPIDs 3 and 4 return fixed version texts whatever the facade was told to
                    // answer. For the others the first letter of the answer tells which case is
                    // running.
                    if (m.dispid == 3)
                        want = u"2.6.2.0";
                    else if (m.dispid == 4)
                        want = u"2.0";
                    else if (a.s.empty())
                        want = u"";
                    else if (a.s[0] == 'U')
                        want = u"Unknown Error: 9 \u00e9";
                    else
                        want = u"x\U0001F600";
                    EXPECT_EQ(got, want);
                    break;
                }
                default:
                    // A method without a result must leave the VARIANT empty even though a pointer
                    // was given.
                    EXPECT_EQ(out.vt, VT_EMPTY);
                    break;
            }
            // Frees the text that Invoke returned; the one from the vtable call is freed by
            // Result.
            VariantClear(&out);
        }
    }
}

// Slots by position, as a host without the header would call them.
TEST_F(AutomationMethods, SlotsCalledRaw) {
    // The first word of a COM object points to its vtable. IUnknown takes slots 0 to 2 and
    // IDispatch 3 to 6, so a method sits at DISPID + 6: DISPID 1 in slot 7, DISPID 82 in slot 88.
    void** vtable = *reinterpret_cast<void***>(server);
    using I4Out = HRESULT (*)(void*, std::int32_t*);
    using TextOut = HRESULT (*)(void*, BSTR*);
    using TextBool = HRESULT (*)(void*, BSTR, VARIANT_BOOL*);
    using I4Bool = HRESULT (*)(void*, std::int32_t, VARIANT_BOOL*);
    using NoArgs = HRESULT (*)(void*);

    FacadeLog::Get().Answer(1, std::int32_t{233});
    std::int32_t code = 0;
    EXPECT_EQ(reinterpret_cast<I4Out>(vtable[7])(server, &code), S_OK);
    EXPECT_EQ(code, 233);

    Bstr version;
    EXPECT_EQ(reinterpret_cast<TextOut>(vtable[9])(server, version.out()), S_OK);
    EXPECT_EQ(version.str(), u"2.6.2.0");

    // DISPID 5 has no method, yet its slot has to exist; without it the methods after it would
    // move down by one.
    EXPECT_EQ(reinterpret_cast<NoArgs>(vtable[11])(server), E_NOTIMPL);  // DISPID 5's slot

    Bstr realm(u"example.org");
    VARIANT_BOOL ok = 0;
    EXPECT_EQ(reinterpret_cast<TextBool>(vtable[12])(server, realm.get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);

    FacadeLog::Get().Answer(82, false);
    // Neither VARIANT_TRUE nor VARIANT_FALSE, so the check proves that the false answer was
    // written.
    ok = 5;
    EXPECT_EQ(reinterpret_cast<I4Bool>(vtable[88])(server, 6, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);

    const std::vector<FacadeCall> calls = FacadeLog::Get().Calls();
    // Five slots were called but only DISPIDs 1, 6 and 82 reached the facade: the version text is
    // answered by the class, and the slot of DISPID 5 does nothing.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].dispid, 1);
    EXPECT_EQ(calls[1].dispid, 6);
    EXPECT_EQ(calls[1].args[0], FacadeArg(std::string("example.org")));
    EXPECT_EQ(calls[2].dispid, 82);
    EXPECT_EQ(calls[2].args[0], FacadeArg(std::int32_t{6}));
}

// A null [out, retval] is refused before anything runs.
TEST_F(AutomationMethods, NullResultPointerIsRefused) {
    Bstr name(u"alice");
    EXPECT_EQ(server->AddUser(name.get(), nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(server->DialCallSession(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                      nullptr, 1.0, nullptr),
              E_POINTER);
    EXPECT_EQ(server->GetKezErrorText(nullptr), E_POINTER);
    EXPECT_EQ(server->GetVersionFile(nullptr), E_POINTER);
    EXPECT_EQ(server->GetKezErrorCode(nullptr), E_POINTER);
    // An empty log after the refusals shows that the result pointer is checked before the facade
    // is called.
    EXPECT_TRUE(FacadeLog::Get().Calls().empty());
    // A method without a result has nothing to refuse.
    EXPECT_EQ(server->UnInitialize(), S_OK);
    EXPECT_EQ(FacadeLog::Get().Calls().size(), 1u);
}

VARIANT Var(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT I4(std::int32_t x) {
    VARIANT v = Var(VT_I4);
    v.lVal = x;
    return v;
}

// Widenings that lose nothing are taken; nothing else is.
TEST_F(AutomationMethods, InvokeArgumentTypes) {
    // Static because the by-reference VARIANTs point at these variables, and because the
    // captureless lambdas in the table can use text only if it has static storage.
    static std::int16_t i2 = -3;
    static std::int32_t i4 = 12;
    static std::uint64_t ui8 = 99;
    static VARIANT_BOOL vb = 1;
    static Bstr text(u"t");
    static BSTR textRef = text.get();
    static BSTR nullText = nullptr;
    // Builds a VARIANT that holds the address of a value. The pointee's type must match vt, as
    // nothing here checks it.
    auto byref = [](VARTYPE vt, void* p) {
        VARIANT v = Var(static_cast<VARTYPE>(vt | VT_BYREF));
        v.byref = p;
        return v;
    };
    // One argument handed to a one-parameter method. got is compared only when taken is true,
    // which is why refused rows leave it empty.
    struct Case {
        const char* what;
        DISPID dispid;
        VARIANT arg;  // the method's one argument that is varied
        bool taken;
        FacadeArg got;
    };
    VARIANT i2v = Var(VT_I2);
    i2v.iVal = -3;
    VARIANT r8v = Var(VT_R8);
    r8v.dblVal = 1.5;
    VARIANT ui8v = Var(VT_UI8);
    ui8v.ullVal = 5;
    VARIANT i8v = Var(VT_I8);
    i8v.llVal = 5;
    VARIANT boolv = Var(VT_BOOL);
    boolv.boolVal = -1;
    VARIANT nullBstr = Var(VT_BSTR);
    const Case cases[] = {
        // RegisterUserExpiry (I4)
        {"I4", 22, I4(-9), true, std::int32_t{-9}},
        {"I2 widens to I4", 22, i2v, true, std::int32_t{-3}},
        {"I4 by reference", 22, byref(VT_I4, &i4), true, std::int32_t{12}},
        {"I2 by reference", 22, byref(VT_I2, &i2), true, std::int32_t{-3}},
        {"UI8 is not I4", 22, ui8v, false, {}},
        {"R8 is not I4", 22, r8v, false, {}},
        {"BOOL is not I4", 22, boolv, false, {}},
        {"empty is not I4", 22, Var(VT_EMPTY), false, {}},
        {"null reference", 22, byref(VT_I4, nullptr), false, {}},
        // CloseCallSession (UI8)
        {"UI8", 33, ui8v, true, std::uint64_t{5}},
        {"non-negative I4 widens to UI8", 33, I4(7), true, std::uint64_t{7}},
        {"negative I4 is not UI8", 33, I4(-1), false, {}},
        {"I8 is not UI8", 33, i8v, false, {}},
        {"UI8 by reference", 33, byref(VT_UI8, &ui8), true, std::uint64_t{99}},
        // AcceptRegister (UI8, low 32 bits)
        {"RegId above 2^32", 24,
         [] {
             VARIANT v = Var(VT_UI8);
             // 3 * 2^32 + 11: the upper half is dropped without an error and the facade receives
             // 11.
             v.ullVal = (std::uint64_t{3} << 32) | 11;
             return v;
         }(),
         true, std::uint32_t{11}},
        // CryptoMediaNONE (BOOL)
        {"BOOL", 10, boolv, true, true},
        {"BOOL 1 reads true", 10, byref(VT_BOOL, &vb), true, true},
        {"I4 is not BOOL", 10, I4(1), false, {}},
        // SetUserAgentName (BSTR)
        {"BSTR", 42,
         [] {
             VARIANT v = Var(VT_BSTR);
             v.bstrVal = text.get();
             return v;
         }(),
         true, std::string("t")},
        {"null BSTR reads empty", 42, nullBstr, true, std::string()},
        {"BSTR by reference", 42, byref(VT_BSTR, &textRef), true, std::string("t")},
        {"null BSTR by reference", 42, byref(VT_BSTR, &nullText), true, std::string()},
        {"I4 is not BSTR", 42, I4(1), false, {}},
        {"array is not BSTR", 42, Var(VT_ARRAY | VT_BSTR), false, {}},
        {"unknown type", 42, Var(0x77), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FacadeLog::Get().Clear();
        VARIANT out = Var(VT_EMPTY);
        // A marker: success must leave it alone, while a mismatch must write 0, the index of the
        // only argument.
        std::uint32_t argErr = 77;
        const HRESULT hr = Invoke(c.dispid, {c.arg}, &out, &argErr);
        if (c.taken) {
            EXPECT_EQ(hr, S_OK);
            const auto calls = FacadeLog::Get().Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args.at(0), c.got);
            EXPECT_EQ(argErr, 77u);
        } else {
            EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
            EXPECT_EQ(argErr, 0u);
            EXPECT_TRUE(FacadeLog::Get().Calls().empty());
        }
        VariantClear(&out);
    }
    // I4 widens to R8 (ActivateAcousticVAD's threshold).
    FacadeLog::Get().Clear();
    VARIANT out = Var(VT_EMPTY);
    // The second argument is declared as a double, so the integer 3 must arrive as 3.0. The other
    // three have types that fit as they are.
    ASSERT_EQ(Invoke(48, {ui8v, I4(3), I4(4), I4(5)}, &out), S_OK);
    EXPECT_EQ(FacadeLog::Get().Calls().at(0).args.at(1), FacadeArg(3.0));
}

// The failures Invoke answers, and what it leaves alone.
TEST_F(AutomationMethods, InvokeRefusals) {
    VARIANT out = Var(VT_EMPTY);
    Bstr a(u"a");
    VARIANT text = Var(VT_BSTR);
    text.bstrVal = a.get();
    // No such member, DISPID 5 included, and anything but a method call.
    for (DISPID d : {0, 5, 83, -1, 1000}) EXPECT_EQ(Invoke(d, {}, &out), DISP_E_MEMBERNOTFOUND) << d;
    EXPECT_EQ(Invoke(7, {}, &out, nullptr, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Invoke(7, {}, &out, nullptr, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);
    // Some hosts cannot tell a call from a property read and pass both flags, so the method bit is
    // enough. This is also the one call in this group that reaches the facade.
    EXPECT_EQ(Invoke(7, {}, &out, nullptr, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
    // Counts and named arguments.
    EXPECT_EQ(Invoke(20, {text, text}, &out), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(7, {text}, &out), DISP_E_BADPARAMCOUNT);
    {
        DISPID named = 0;
        // One argument that is also named: the DISPID array and a count of 1 in the last field are
        // what trigger the refusal.
        DISPPARAMS dp{&text, &named, 1, 1};
        EXPECT_EQ(server->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &dp, &out, nullptr, nullptr),
                  DISP_E_NONAMEDARGS);
        EXPECT_EQ(server->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, nullptr, &out, nullptr, nullptr),
                  E_INVALIDARG);
        // Claims one argument but has no array, which must be refused before rgvarg is read.
        DISPPARAMS noArray{nullptr, nullptr, 1, 0};
        EXPECT_EQ(server->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &noArray, &out, nullptr, nullptr),
                  E_INVALIDARG);
        DISPPARAMS dp1{&text, nullptr, 1, 0};
        // Invoke's interface id is reserved and has to be IID_NULL; even the object's own
        // interface id is refused.
        EXPECT_EQ(server->Invoke(42, KezAutomation::IID_IDeridAdedED, 0, DISPATCH_METHOD, &dp1, &out, nullptr,
                                 nullptr),
                  DISP_E_UNKNOWNINTERFACE);
    }
    // The first mismatching argument is named by its place in rgvarg (last argument first).
    std::uint32_t argErr = 99;
    EXPECT_EQ(Invoke(20, {text, I4(1), text}, &out, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    // Reversed, the arguments are {text, I4, I4}, with mismatches at places 1 and 2. The answer 2
    // is the first declared parameter, so checking follows declared order and not the order of
    // rgvarg.
    EXPECT_EQ(Invoke(20, {I4(1), I4(1), text}, &out, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 2u);
    EXPECT_EQ(Invoke(20, {text, text, I4(1)}, &out, nullptr),
              DISP_E_TYPEMISMATCH);  // no puArgErr: still fine
    // None of the refusals wrote to the result, and the one call that succeeded returns nothing.
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(FacadeLog::Get().Calls().size(), 1u);  // the one METHOD|PROPERTYGET call

    // A null result drops it (a text result is freed: ASan would see the leak).
    FacadeLog::Get().Answer(2, std::string("dropped"));
    EXPECT_EQ(Invoke(2, {}, nullptr), S_OK);
    EXPECT_EQ(Invoke(20, {text, text, text}, nullptr), S_OK);
    // The combined-flags call from above plus the two made here with a null result: dropping the
    // result does not keep the method from running.
    EXPECT_EQ(FacadeLog::Get().Calls().size(), 3u);
}

TEST_F(AutomationMethods, IdsOfNamesAndTypeInfo) {
    // In GetIDsOfNames the first name is the member and the later ones its parameters, answered by
    // zero-based position. Here "addUSER" gives DISPID 20 whatever its case, "audiocodeclist"
    // gives 2 and "UserName" 0.
    std::u16string names[] = {u"addUSER", u"audiocodeclist", u"UserName", u"nope"};
    LPOLESTR list[] = {names[0].data(), names[1].data(), names[2].data(), names[3].data()};
    DISPID ids[4] = {0, 0, 0, 0};
    // One unknown name makes the whole call fail, yet the known ones still get their ids and only
    // the unknown one is set to DISPID_UNKNOWN.
    EXPECT_EQ(server->GetIDsOfNames(IID_NULL, list, 4, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 20);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);
    EXPECT_EQ(ids[3], DISPID_UNKNOWN);
    EXPECT_EQ(server->GetIDsOfNames(IID_NULL, list, 3, 0, ids), S_OK);

    struct Name {
        std::u16string name;
        DISPID want;
    };
    // The misses probe the name comparison: an event name, an empty name, a name one letter short,
    // one a letter too long, and a dotted capital I, which must not be folded to a plain i.
    const Name table[] = {{u"GetKezErrorCode", 1},
                          {u"removecustomheaderallsip", 82},
                          {u"UnInitialize", 7},
                          {u"OnKezErrorLog", -1},
                          {u"", -1},
                          {u"GetKezErrorCod", -1},
                          {u"GetKezErrorCodeX", -1},
                          {u"\u0130nitialize", -1}};
    for (const Name& n : table) {
        // LPOLESTR is a pointer to writable characters, so the constant table entry is copied
        // first.
        std::u16string copy = n.name;
        LPOLESTR one = copy.data();
        DISPID id = 0;
        EXPECT_EQ(server->GetIDsOfNames(IID_NULL, &one, 1, 0, &id), n.want < 0 ? DISP_E_UNKNOWNNAME : S_OK);
        // An unknown name yields DISPID_UNKNOWN, which is -1, so the same field serves for hits
        // and misses.
        EXPECT_EQ(id, n.want);
    }
    LPOLESTR nullName = nullptr;
    DISPID id = 0;
    EXPECT_EQ(server->GetIDsOfNames(IID_NULL, &nullName, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(server->GetIDsOfNames(KezAutomation::IID_IDeridAdedED, list, 1, 0, ids),
              DISP_E_UNKNOWNINTERFACE);

    std::uint32_t count = 5;
    EXPECT_EQ(server->GetTypeInfoCount(&count), S_OK);
    // The object offers no type information, so the count must replace the 5 with 0, and asking
    // for index 0 must fail and null the pointer.
    EXPECT_EQ(count, 0u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(server->GetTypeInfo(0, 0, &info), DISP_E_BADINDEX);
    EXPECT_EQ(info, nullptr);
}

TEST_F(AutomationMethods, InterfacesAnswered) {
    struct Q {
        IID iid;
        bool answered;
    };
    // The connection point is a separate object reached through its container, so the server
    // itself must refuse that interface, as it does the event interface, which sinks implement.
    const Q table[] = {{IID_IUnknown, true},
                       {IID_IDispatch, true},
                       {KezAutomation::IID_IDeridAdedED, true},
                       {IID_IConnectionPointContainer, true},
                       {IID_IConnectionPoint, false},
                       {IID_IClassFactory, false},
                       {KezAutomation::DIID__IDeridAdedEDEvents, false}};
    IUnknown* identity = nullptr;
    ASSERT_EQ(server->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    for (const Q& q : table) {
        // Starts as a non-null marker because a refused QueryInterface has to null its output.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(server->QueryInterface(q.iid, &p), q.answered ? S_OK : E_NOINTERFACE) << GuidToText(q.iid);
        if (q.answered) {
            IUnknown* again = nullptr;
            // A COM interface begins with the three IUnknown methods, so the untyped pointer can
            // be used as IUnknown whichever interface was asked for.
            static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again));
            EXPECT_EQ(again, identity) << "one identity";
            again->Release();
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(server->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    identity->Release();
}

// From another thread every entry point answers RPC_E_WRONG_THREAD and touches nothing.
TEST_F(AutomationMethods, OtherThreadIsRefused) {
    Bstr name(u"x");
    // The checks run on the second thread and finish at the join, so the locals captured by
    // reference outlive them.
    std::thread([&] {
        VARIANT_BOOL ok = 3;
        EXPECT_EQ(server->AddUser(name.get(), name.get(), name.get(), &ok), RPC_E_WRONG_THREAD);
        // The result keeps its marker: a refused call does not even write a default.
        EXPECT_EQ(ok, 3);
        BSTR text = nullptr;
        EXPECT_EQ(server->GetVersionFile(&text), RPC_E_WRONG_THREAD);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(server->UnInitialize(), RPC_E_WRONG_THREAD);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        EXPECT_EQ(server->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
                  RPC_E_WRONG_THREAD);
        void* p = nullptr;
        EXPECT_EQ(server->QueryInterface(IID_IDispatch, &p), RPC_E_WRONG_THREAD);
        EXPECT_EQ(p, nullptr);
        // These two cannot return an HRESULT. Both answer 1, the count the object already has, so
        // neither changed it.
        EXPECT_EQ(server->AddRef(), 1u);
        EXPECT_EQ(server->Release(), 1u);
        std::uint32_t n = 0;
        EXPECT_EQ(server->GetTypeInfoCount(&n), RPC_E_WRONG_THREAD);
        DISPID id;
        LPOLESTR names[] = {nullptr};
        EXPECT_EQ(server->GetIDsOfNames(IID_NULL, names, 1, 0, &id), RPC_E_WRONG_THREAD);
        // Nor can another thread make an object: it has no apartment.
        EXPECT_EQ(CreateServer(), nullptr);
        // The second attempt asks for the reason: COM was not initialized on this thread.
        HRESULT hr;
        CreateServer(&hr);
        EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
    }).join();
    EXPECT_TRUE(FacadeLog::Get().Calls().empty());
    // Back on the owning thread the count moves again, from 1 to 2 and down to 1, which shows that
    // the refused calls left it intact.
    EXPECT_EQ(server->AddRef(), 2u);
    EXPECT_EQ(server->Release(), 1u);
}

// An event that a method raises reaches the sinks before the method returns.
TEST_F(AutomationMethods, EventsOfAMethodArriveBeforeItReturns) {
    RecordingSink* sink = new RecordingSink();
    const std::uint32_t cookie = Advise(server, sink);
    ASSERT_NE(cookie, 0u);
    bool returned = false;
    // Holds the value of returned at each event. The flag is set only after the method is back, so
    // an event delivered late would record true.
    std::vector<bool> returnedAt;
    sink->onEvent = [&](RecordingSink&, DISPID) { returnedAt.push_back(returned); };
    // The hook raises two events from within DISPID 34, the dial method called below; other
    // methods pass through it untouched.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        if (d != 34) return;
        f.OnCallSessionCreated(41, 1);
        f.OnOutgoingCall(41, "caller", "id", "101", "line");
    });
    // The session id matches the one used in the events, as it would for a real call: the sink
    // learns of session 41 before the caller receives it as the result.
    FacadeLog::Get().Answer(34, std::uint64_t{41});
    std::uint64_t session = 0;
    Bstr no(u"101");
    ASSERT_EQ(server->DialCallSession(nullptr, nullptr, no.get(), nullptr, 30, nullptr, nullptr, nullptr,
                                      nullptr, 1.0, &session),
              S_OK);
    returned = true;
    EXPECT_EQ(session, 41u);
    ASSERT_EQ(sink->events.size(), 2u);
    // DISPIDs 5 and 49 belong to the created and the outgoing event, so the sink saw them in the
    // order raised.
    EXPECT_EQ(sink->events[0].dispid, 5);
    EXPECT_EQ(sink->events[1].dispid, 49);
    EXPECT_EQ(returnedAt, (std::vector<bool>{false, false}));
    // The log is one shared object and the hook would otherwise stay set for later tests.
    FacadeLog::Get().SetHook(nullptr);
    EXPECT_EQ(Unadvise(server, cookie), S_OK);
    // Unadvise returned the server's reference, so this drops the last one.
    sink->Release();
}

}  // namespace

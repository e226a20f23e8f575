#pragma once
// Calls a member function by name with arguments given as JSON, converting each to the
// parameter's type: the control socket's operations (the facade) and event raises (the
// dispatcher's relays) both go through it, and the tests drive every operation from
// the same tables with sample arguments made for each parameter type.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "tests/sipcore/testkit/call_arg.h"

struct InvokeReplySIP {
    CallArgSIP result;
    CallArgsSIP outs;   // the out parameters after the call
    CallArgsSIP given;  // the arguments as a recording server object records them
    std::string error;  // why the call could not be made
};

using JsonAllocatorSIP = rapidjson::Document::AllocatorType;

// Converts one JSON argument to a parameter type; Sample makes a distinct value of the
// type for argument `index` of sample set `seed`.
template <class P>
struct JsonParamSIP;

template <>
struct JsonParamSIP<int32_t> {
    int32_t value = 0;
    bool Read(const rapidjson::Value& v) {
        if (!v.IsInt()) return false;
        value = v.GetInt();
        return true;
    }
    int32_t Get() const { return value; }
    CallArgSIP Given() const { return ArgOf(value); }
    static rapidjson::Value Sample(int seed, int index, JsonAllocatorSIP&) {
        // Both signs and all 32 bits, so that a lost or sign-extended word shows.
        const int32_t magnitude = 0x40000000 + seed * 256 + index;
        return rapidjson::Value(index % 2 ? -magnitude : magnitude);
    }
};

template <>
struct JsonParamSIP<bool> {
    bool value = false;
    bool Read(const rapidjson::Value& v) {
        if (v.IsBool()) {
            value = v.GetBool();
        } else if (v.IsInt()) {
            value = v.GetInt() != 0;
        } else {
            return false;
        }
        return true;
    }
    bool Get() const { return value; }
    CallArgSIP Given() const { return ArgOf(value); }
    static rapidjson::Value Sample(int seed, int index, JsonAllocatorSIP&) {
        return rapidjson::Value((seed + index) % 2 == 0);
    }
};

template <>
struct JsonParamSIP<const char*> {
    std::string text;
    bool null = true;
    bool Read(const rapidjson::Value& v) {
        if (v.IsNull()) return true;
        if (!v.IsString()) return false;
        text.assign(v.GetString(), v.GetStringLength());
        null = false;
        return true;
    }
    const char* Get() const { return null ? nullptr : text.c_str(); }
    CallArgSIP Given() const { return ArgOf(Get()); }
    static rapidjson::Value Sample(int seed, int index, JsonAllocatorSIP& a) {
        const std::string s = "t" + std::to_string(seed) + "." + std::to_string(index);
        return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a);
    }
};

// Hex text to bytes.
bool HexToBlockSIP(const char* hex, std::size_t length, CSysByteBlock& block);

template <>
struct JsonParamSIP<const CSysByteBlock*> {
    CSysByteBlock block;
    bool null = true;
    bool Read(const rapidjson::Value& v) {
        if (v.IsNull()) return true;
        if (!v.IsString() || !HexToBlockSIP(v.GetString(), v.GetStringLength(), block)) return false;
        null = false;
        return true;
    }
    const CSysByteBlock* Get() const { return null ? nullptr : &block; }
    CallArgSIP Given() const { return ArgOf(Get()); }
    static rapidjson::Value Sample(int seed, int index, JsonAllocatorSIP& a) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "00ff%02x%02x7f80", seed & 0xFF, index & 0xFF);
        return rapidjson::Value(hex, a);
    }
};

template <>
struct JsonParamSIP<const CSysByteBlock&> : JsonParamSIP<const CSysByteBlock*> {
    const CSysByteBlock& Get() const { return block; }
    CallArgSIP Given() const { return ArgOf(block); }
};

template <>
struct JsonParamSIP<void*> {
    bool Read(const rapidjson::Value& v) { return v.IsNull(); }
    void* Get() const { return nullptr; }
    CallArgSIP Given() const { return CallArgSIP{}; }
    static rapidjson::Value Sample(int, int, JsonAllocatorSIP&) { return rapidjson::Value(); }
};

// Out parameters: the JSON argument is ignored (null by convention).
template <>
struct JsonParamSIP<CSysStringA&> {
    CSysStringA value;
    bool Read(const rapidjson::Value&) { return true; }
    CSysStringA& Get() { return value; }
    CallArgSIP Given() const { return ArgOf(OutArgSIP{}); }
    CallArgSIP Out() const { return ArgOf(value); }
    static rapidjson::Value Sample(int, int, JsonAllocatorSIP&) { return rapidjson::Value(); }
};

template <>
struct JsonParamSIP<bool*> {
    bool value = false;
    bool Read(const rapidjson::Value&) { return true; }
    bool* Get() { return &value; }
    CallArgSIP Given() const { return ArgOf(OutArgSIP{}); }
    CallArgSIP Out() const { return ArgOf(value); }
    static rapidjson::Value Sample(int, int, JsonAllocatorSIP&) { return rapidjson::Value(); }
};

template <class H>
concept OutParamSIP = requires(const H& h) {
    h.Out();
};

template <class C>
struct InvokerSIP {
    std::string name;
    std::size_t arity = 0;
    CallArgSIP::Kind resultKind = CallArgSIP::Kind::kNull;  // kNull: no result
    std::function<bool(C&, const rapidjson::Value& args, InvokeReplySIP& reply)> call;
    std::function<rapidjson::Value(int seed, JsonAllocatorSIP&)> sample;
    // The arguments as the server object would record them, without calling anything.
    std::function<bool(const rapidjson::Value& args, CallArgsSIP& given, std::string& error)> given;
};

namespace invoke_detail {

template <class R>
constexpr CallArgSIP::Kind ResultKind() {
    if constexpr (std::is_void_v<R>) return CallArgSIP::Kind::kNull;
    if constexpr (std::is_same_v<R, bool>) return CallArgSIP::Kind::kBool;
    if constexpr (std::is_integral_v<R>) return CallArgSIP::Kind::kInt;
    return CallArgSIP::Kind::kText;
}

// Reads every argument into its parameter holder; false with `error` on the first that
// does not convert.
template <class... P, std::size_t... I>
bool ReadParams(const rapidjson::Value& args, std::tuple<JsonParamSIP<P>...>& params, std::string& error,
                std::index_sequence<I...>) {
    if (!args.IsArray() || args.Size() != sizeof...(P)) {
        error = "wants " + std::to_string(sizeof...(P)) + " arguments";
        return false;
    }
    int bad = -1;
    [[maybe_unused]] auto read = [&](auto& param, std::size_t index) {
        if (bad < 0 && !param.Read(args[static_cast<rapidjson::SizeType>(index)]))
            bad = static_cast<int>(index);
    };
    (read(std::get<I>(params), I), ...);
    if (bad < 0) return true;
    error = "argument " + std::to_string(bad) + " has the wrong type";
    return false;
}

template <class C, class F, class R, class... P, std::size_t... I>
bool Invoke(C& object, F fn, const rapidjson::Value& args, InvokeReplySIP& reply,
            std::index_sequence<I...> seq) {
    std::tuple<JsonParamSIP<P>...> params;
    if (!ReadParams<P...>(args, params, reply.error, seq)) return false;
    reply.given = CallArgsSIP{std::get<I>(params).Given()...};
    if constexpr (std::is_void_v<R>) {
        (object.*fn)(std::get<I>(params).Get()...);
        reply.result = CallArgSIP{};
    } else {
        reply.result = ArgOf((object.*fn)(std::get<I>(params).Get()...));
    }
    [[maybe_unused]] auto collect = [&](auto& param) {
        if constexpr (OutParamSIP<std::decay_t<decltype(param)>>) reply.outs.push_back(param.Out());
    };
    (collect(std::get<I>(params)), ...);
    return true;
}

template <class... P, std::size_t... I>
bool Given(const rapidjson::Value& args, CallArgsSIP& given, std::string& error,
           std::index_sequence<I...> seq) {
    std::tuple<JsonParamSIP<P>...> params;
    if (!ReadParams<P...>(args, params, error, seq)) return false;
    given = CallArgsSIP{std::get<I>(params).Given()...};
    return true;
}

template <class C, class F, class R, class... P>
InvokerSIP<C> Make(const char* name, F fn) {
    InvokerSIP<C> invoker;
    invoker.name = name;
    invoker.arity = sizeof...(P);
    invoker.resultKind = ResultKind<R>();
    invoker.call = [fn](C& object, const rapidjson::Value& args, InvokeReplySIP& reply) {
        return Invoke<C, F, R, P...>(object, fn, args, reply, std::index_sequence_for<P...>{});
    };
    invoker.given = [](const rapidjson::Value& args, CallArgsSIP& given, std::string& error) {
        return Given<P...>(args, given, error, std::index_sequence_for<P...>{});
    };
    invoker.sample = [](int seed, JsonAllocatorSIP& a) {
        (void)seed;
        rapidjson::Value array(rapidjson::kArrayType);
        [[maybe_unused]] int index = 0;
        ((array.PushBack(JsonParamSIP<P>::Sample(seed, index++, a), a)), ...);
        return array;
    };
    return invoker;
}

}  // namespace invoke_detail

template <class C, class R, class... P>
InvokerSIP<C> MakeInvokerSIP(const char* name, R (C::*fn)(P...)) {
    return invoke_detail::Make<C, decltype(fn), R, P...>(name, fn);
}

template <class C, class R, class... P>
InvokerSIP<C> MakeInvokerSIP(const char* name, R (C::*fn)(P...) const) {
    return invoke_detail::Make<C, decltype(fn), R, P...>(name, fn);
}

template <class C>
const InvokerSIP<C>* FindInvokerSIP(const std::vector<InvokerSIP<C>>& table, const char* name) {
    for (const auto& invoker : table)
        if (invoker.name == name) return &invoker;
    return nullptr;
}

class CKezServerLibSIP;
class CServerDispatcherSIP;

// Every operation of the facade, by its name.
const std::vector<InvokerSIP<CKezServerLibSIP>>& FacadeOperationsSIP();
// Every event relay of the dispatcher, by its name.
const std::vector<InvokerSIP<CServerDispatcherSIP>>& DispatcherRelaysSIP();

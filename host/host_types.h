#pragma once
// The host's own types for the automation types, in both directions, and the conversions that
// carry them across: texts are QString (an empty text goes out as a null BSTR, which the server
// reads as empty), Booleans bool (any non-zero VARIANT_BOOL is true), identifiers unsigned
// 64-bit, the recording's address signed 64-bit, arrays of texts QStringList.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <new>
#include <type_traits>

#include "agent/automation_table.h"
#include "platform/com_automation.h"

namespace KezHost {

template <class K>
struct Host;
template <class Text>
struct HostText {
    using Value = QString;
    using In = const QString&;
};
template <>
struct Host<KezAutomation::S> : HostText<KezAutomation::S> {};
template <>
struct Host<KezAutomation::W> : HostText<KezAutomation::W> {};
template <>
struct Host<KezAutomation::N> : HostText<KezAutomation::N> {};
template <>
struct Host<KezAutomation::I> {
    using Value = std::int32_t;
    using In = std::int32_t;
};
template <>
struct Host<KezAutomation::U> {
    using Value = std::uint64_t;
    using In = std::uint64_t;
};
// Registration and chat-message ids are UI8 on the interface; the server keeps their low bits.
template <>
struct Host<KezAutomation::L> {
    using Value = std::uint64_t;
    using In = std::uint64_t;
};
template <>
struct Host<KezAutomation::D> {
    using Value = double;
    using In = double;
};
template <>
struct Host<KezAutomation::B> {
    using Value = bool;
    using In = bool;
};
template <>
struct Host<KezAutomation::P> {
    using Value = std::int64_t;
    using In = std::int64_t;
};
template <>
struct Host<KezAutomation::A> {
    using Value = QStringList;
    using In = const QStringList&;
};

template <class K>
using HostIn = typename Host<K>::In;
template <class K>
using HostValue = typename Host<K>::Value;

// A fresh BSTR of the text, or null for an empty one. Throws std::bad_alloc.
BSTR BstrFromQString(const QString& text);
// The text of a BSTR, all of its units (null reads as empty).
QString QStringFromBstr(BSTR text);

// A method argument in its automation type, owned until the end of the call's full expression.
template <class K>
class AbiArg {
  public:
    explicit AbiArg(HostIn<K> value) {
        if constexpr (std::is_same_v<typename K::Abi, BSTR>)
            m_value = BstrFromQString(value);
        else if constexpr (std::is_same_v<K, KezAutomation::B>)
            m_value = value ? VARIANT_TRUE : VARIANT_FALSE;
        else
            m_value = value;
    }
    ~AbiArg() {
        if constexpr (std::is_same_v<typename K::Abi, BSTR>) SysFreeString(m_value);
    }
    AbiArg(const AbiArg&) = delete;
    AbiArg& operator=(const AbiArg&) = delete;
    typename K::Abi Abi() const { return m_value; }

  private:
    typename K::Abi m_value{};
};

// The [out, retval] of a method and its value for the host.
template <class R>
class ResultSlot;
template <>
class ResultSlot<KezAutomation::V> {
  public:
    void Take() const {}
};
template <>
class ResultSlot<KezAutomation::RB> {
  public:
    VARIANT_BOOL* Ptr() { return &m_value; }
    bool Take() const { return m_value != 0; }

  private:
    VARIANT_BOOL m_value = VARIANT_FALSE;
};
template <>
class ResultSlot<KezAutomation::RI> {
  public:
    std::int32_t* Ptr() { return &m_value; }
    std::int32_t Take() const { return m_value; }

  private:
    std::int32_t m_value = 0;
};
template <>
class ResultSlot<KezAutomation::RU> {
  public:
    std::uint64_t* Ptr() { return &m_value; }
    std::uint64_t Take() const { return m_value; }

  private:
    std::uint64_t m_value = ~std::uint64_t{0};
};
template <>
class ResultSlot<KezAutomation::RS> {
  public:
    ResultSlot() = default;
    ~ResultSlot() { SysFreeString(m_value); }
    ResultSlot(const ResultSlot&) = delete;
    ResultSlot& operator=(const ResultSlot&) = delete;
    BSTR* Ptr() { return &m_value; }
    QString Take() const { return QStringFromBstr(m_value); }

  private:
    BSTR m_value = nullptr;
};

template <class R>
using HostResult = decltype(std::declval<const ResultSlot<R>&>().Take());

// An event argument for the host, by its automation type. A variant of another type gives the
// empty value; a reference to the right type is followed.
template <class K>
HostValue<K> FromVariant(const VARIANT& v);

}  // namespace KezHost

// Builds the description tables of json_read.h from member pointers, for the codec sources of
// each message type (include it from .cpp files only).
//
//   constexpr json::FieldSpec kViewportFields[] = {
//       json::field<&Viewport::width>("width"),
//       json::field<&Viewport::scale_pct>("scale_pct", json::Presence::Defaulted),
//   };
//   constexpr json::RecordSpec kViewport{"struct Viewport", kViewportFields};
//
// A member's value is read with read_value(Source&, T&) and written with write_value(JsonWriter&,
// const T&), found by overload (the scalars of json_read.h, std::optional and std::vector here,
// and the records and enumerations declared beside their types).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/json_writer.h"

namespace kestrovan::protocol::json {

template <class T>
bool read_value(Source& s, std::optional<T>& out) {
  return read_optional(
      s, &out, [](void* o) -> void* { return &static_cast<std::optional<T>*>(o)->emplace(); },
      [](Source& src, void* e) { return read_value(src, *static_cast<T*>(e)); });
}

template <class T>
bool read_value(Source& s, std::vector<T>& out) {
  return read_list(
      s, &out, [](void* v) -> void* { return &static_cast<std::vector<T>*>(v)->emplace_back(); },
      [](Source& src, void* e) { return read_value(src, *static_cast<T*>(e)); });
}

template <class T>
void write_value(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    write_value(w, *value);
  } else {
    w.null();
  }
}

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& e : list) write_value(w, e);
  w.end_array();
}

namespace detail {

template <class M>
struct Member;
template <class C, class T>
struct Member<T C::*> {
  using Record = C;
  using Type = T;
};

template <auto M>
using RecordOf = typename Member<decltype(M)>::Record;

template <auto M>
bool read_member(Source& s, void* record) {
  return read_value(s, static_cast<RecordOf<M>*>(record)->*M);
}
template <auto M>
void write_member(JsonWriter& w, const void* record) {
  write_value(w, static_cast<const RecordOf<M>*>(record)->*M);
}
template <auto M>
bool omit_if_none(const void* r) {
  return !(static_cast<const RecordOf<M>*>(r)->*M).has_value();
}
template <auto M>
bool omit_if_false(const void* r) {
  return !(static_cast<const RecordOf<M>*>(r)->*M);
}
template <auto M>
bool omit_if_empty(const void* r) {
  return (static_cast<const RecordOf<M>*>(r)->*M).empty();
}
template <auto M>
bool omit_if_zero(const void* r) {
  return (static_cast<const RecordOf<M>*>(r)->*M) == 0;
}

// The std::variant a tagged type is (or derives from).
template <class... T>
std::variant<T...>& as_variant(std::variant<T...>& v);
template <class V>
using VariantOf = std::remove_reference_t<decltype(as_variant(std::declval<V&>()))>;

template <class V, size_t... I>
void* emplace_index(void* value, size_t index, std::index_sequence<I...>) {
  using Fn = void* (*)(void*);
  static constexpr Fn kTable[] = {
      +[](void* v) -> void* {
        return &static_cast<VariantOf<V>*>(static_cast<V*>(v))->template emplace<I>();
      }...};
  return kTable[index](value);
}

}  // namespace detail

// One member: its name, whether reading requires it, how writing leaves it out, and whether the
// array form may end before it (by default: exactly the defaulted members).
template <auto M, Omit O = Omit::Never>
constexpr FieldSpec field(std::string_view name, Presence presence = Presence::Required) {
  FieldSpec f;
  f.name = name;
  f.presence = presence;
  f.array_tail = presence == Presence::Defaulted;
  f.read = &detail::read_member<M>;
  f.write = &detail::write_member<M>;
  if constexpr (O == Omit::IfNone) f.omit = &detail::omit_if_none<M>;
  if constexpr (O == Omit::IfFalse) f.omit = &detail::omit_if_false<M>;
  if constexpr (O == Omit::IfEmpty) f.omit = &detail::omit_if_empty<M>;
  if constexpr (O == Omit::IfZero) f.omit = &detail::omit_if_zero<M>;
  return f;
}

// The same, with the array-form rule given explicitly.
template <auto M, Omit O = Omit::Never>
constexpr FieldSpec field(std::string_view name, Presence presence, bool array_tail) {
  FieldSpec f = field<M, O>(name, presence);
  f.array_tail = array_tail;
  return f;
}

// The emplace/index/alternative hooks of a TaggedSpec over a std::variant.
template <class V>
void* variant_emplace(void* value, size_t index) {
  return detail::emplace_index<V>(
      value, index, std::make_index_sequence<std::variant_size_v<detail::VariantOf<V>>>{});
}
template <class V>
size_t variant_index(const void* value) {
  return static_cast<const detail::VariantOf<V>*>(static_cast<const V*>(value))->index();
}
template <class V>
const void* variant_alternative(const void* value) {
  return std::visit([](const auto& alt) -> const void* { return &alt; },
                    *static_cast<const detail::VariantOf<V>*>(static_cast<const V*>(value)));
}

// A plain enumeration read by its name table.
template <class E>
bool read_enum(Source& s, const EnumSpec& spec, E& out) {
  size_t index = 0;
  if (!s.enum_variant(spec, index)) return false;
  out = static_cast<E>(index);
  return true;
}
template <class E>
void write_enum(JsonWriter& w, const EnumSpec& spec, E value) {
  w.string(spec.names[static_cast<size_t>(value)]);
}

// Whole-text entry points.
template <class T>
ReadResult<T> read_text_as(std::string_view text) {
  T out{};
  auto error = read_text(
      text, [](Source& s, void* o) { return read_value(s, *static_cast<T*>(o)); }, &out);
  if (error) return Err<ReadError>{std::move(*error)};
  return out;
}

template <class T>
std::string write_text(const T& value, JsonWriter::Style style = JsonWriter::Style::Compact) {
  std::string out;
  JsonWriter w(out, style);
  write_value(w, value);
  return out;
}

}  // namespace kestrovan::protocol::json

// The TaggedSpec hooks for a type that is (or derives from) a std::variant.
#define KESTROVAN_JSON_VARIANT_HOOKS(V)                                   \
  &::kestrovan::protocol::json::variant_emplace<V>,                       \
      &::kestrovan::protocol::json::variant_index<V>,                     \
      &::kestrovan::protocol::json::variant_alternative<V>

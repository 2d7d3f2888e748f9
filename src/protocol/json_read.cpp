#include "protocol/json_read.h"

#include <limits>

#include <fmt/format.h>

#include "protocol/json_writer.h"

namespace kestrovan::protocol::json {

// ---- Texts ----

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return fmt::format("integer `{}`", v.u);
    case Kind::I64: return fmt::format("integer `{}`", v.i);
    case Kind::F64: return fmt::format("floating point `{}`", double_text(v.f));
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::String: break;
  }
  // The text quoted with backslash escapes.
  std::string out = "string \"";
  for (unsigned char c : v.s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// A name as text for a message: invalid UTF-8 sequences become U+FFFD.
std::string printable_name(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : 9;
    bool ok = n != 9 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string elements_text(std::string_view name, size_t count) {
  return fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", printable_name(found));
  if (names.empty()) {
    out += "there are no variants";
  } else if (names.size() == 1) {
    out += fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    out += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return out;
}

bool match_tag(Source& source, const TaggedSpec& spec, std::string_view name, size_t& index) {
  for (size_t i = 0; i < spec.variants.size(); ++i) {
    if (spec.variants[i].name == name) {
      index = i;
      return true;
    }
  }
  std::vector<std::string_view> names;
  for (const auto& variant : spec.variants) names.push_back(variant.name);
  source.fail(unknown_variant_text(name, names));
  return false;
}

// ---- Content ----

std::string_view Content::keep(std::string_view text) {
  kept_.emplace_front(text);
  return kept_.front();
}

void Content::clear() {
  nodes_.clear();
  kept_.clear();
}

// ---- Generic readers ----

namespace {

std::string invalid_type(const Scalar& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The error for a scalar that is no integer of the wanted type: out of range, or another type.
void fail_integer(Source& s, const Scalar& v, std::string_view expected) {
  if (v.kind == Kind::U64 || v.kind == Kind::I64) {
    s.fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
  } else {
    s.fail(invalid_type(v, expected));
  }
}

template <class T>
bool read_unsigned(Source& s, T& out, std::string_view expected) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind == Kind::U64 && v.u <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(v.u);
    return true;
  }
  fail_integer(s, v, expected);
  return false;
}

template <class T>
bool read_signed(Source& s, T& out, std::string_view expected) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind == Kind::U64 && v.u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    out = static_cast<T>(v.u);
    return true;
  }
  if (v.kind == Kind::I64 && v.i >= std::numeric_limits<T>::min() &&
      v.i <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(v.i);
    return true;
  }
  fail_integer(s, v, expected);
  return false;
}

template <class T>
bool read_float(Source& s, T& out, std::string_view expected) {
  Scalar v;
  if (!s.scalar(v)) return false;
  switch (v.kind) {
    case Kind::U64: out = static_cast<T>(v.u); return true;
    case Kind::I64: out = static_cast<T>(v.i); return true;
    case Kind::F64:
      // Beyond the target's range the value becomes an infinity (a plain cast would be undefined).
      if (v.f > std::numeric_limits<T>::max()) {
        out = std::numeric_limits<T>::infinity();
      } else if (v.f < std::numeric_limits<T>::lowest()) {
        out = -std::numeric_limits<T>::infinity();
      } else {
        out = static_cast<T>(v.f);
      }
      return true;
    default: s.fail(invalid_type(v, expected)); return false;
  }
}

const FieldSpec* find_field(const RecordSpec& spec, std::string_view name, size_t& index) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == name) {
      index = i;
      return &spec.fields[i];
    }
  }
  return nullptr;
}

bool read_unit_variant(Source& s, const VariantSpec& variant) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind == Kind::Map) return s.skip_value();
  if (v.kind == Kind::Seq) {
    if (!s.begin_seq()) return false;
    return s.end_seq(0);
  }
  s.fail(invalid_type(v, variant.unit_name));
  return false;
}

}  // namespace

bool read_value(Source& s, bool& out) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind == Kind::Bool) {
    out = v.b;
    return true;
  }
  s.fail(invalid_type(v, "a boolean"));
  return false;
}

bool read_value(Source& s, uint8_t& out) { return read_unsigned(s, out, "u8"); }
bool read_value(Source& s, uint16_t& out) { return read_unsigned(s, out, "u16"); }
bool read_value(Source& s, uint32_t& out) { return read_unsigned(s, out, "u32"); }
bool read_value(Source& s, uint64_t& out) { return read_unsigned(s, out, "u64"); }
bool read_value(Source& s, int32_t& out) { return read_signed(s, out, "i32"); }
bool read_value(Source& s, int64_t& out) { return read_signed(s, out, "i64"); }
bool read_value(Source& s, float& out) { return read_float(s, out, "f32"); }
bool read_value(Source& s, double& out) { return read_float(s, out, "f64"); }

bool read_value(Source& s, std::string& out) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind == Kind::String) {
    out.assign(v.s);
    return true;
  }
  s.fail(invalid_type(v, "a string"));
  return false;
}

bool read_value(Source& s, Uuid& out) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind != Kind::String) {
    s.fail(invalid_type(v, "a formatted UUID string"));
    return false;
  }
  std::string why;
  auto parsed = Uuid::parse(v.s, &why);
  if (!parsed) {
    s.fail("UUID parsing failed: " + why);
    return false;
  }
  out = *parsed;
  return true;
}

bool read_record(Source& s, const RecordSpec& spec, void* out) {
  Scalar v;
  if (!s.scalar(v)) return false;
  const size_t n = spec.fields.size();
  if (v.kind == Kind::Map) {
    if (!s.begin_map()) return false;
    uint64_t seen = 0;
    for (bool first = true;; first = false) {
      std::string_view key;
      bool done;
      if (!s.next_key(key, done, first)) return false;
      if (done) break;
      size_t i;
      const FieldSpec* f = find_field(spec, key, i);
      if (!f || !f->read) {
        if (!s.skip_value()) return false;
        continue;
      }
      if (seen & (uint64_t{1} << i)) {
        s.fail_container(fmt::format("duplicate field `{}`", f->name));
        return false;
      }
      seen |= uint64_t{1} << i;
      if (!f->read(s, out)) return false;
    }
    for (size_t i = 0; i < n; ++i) {
      if (spec.fields[i].presence == Presence::Required && !(seen & (uint64_t{1} << i))) {
        s.fail_container(fmt::format("missing field `{}`", spec.fields[i].name));
        return false;
      }
    }
    return s.end_map();
  }
  if (v.kind == Kind::Seq) {
    if (!s.begin_seq()) return false;
    for (size_t i = 0; i < n; ++i) {
      bool done;
      if (!s.next_element(done, i == 0)) return false;
      if (done) {
        for (size_t j = i; j < n; ++j) {
          if (!spec.fields[j].array_tail) {
            s.fail_container(
                fmt::format("invalid length {}, expected {}", j, elements_text(spec.name, n)));
            return false;
          }
        }
        return s.end_seq(i);
      }
      const FieldSpec& f = spec.fields[i];
      if (f.read ? !f.read(s, out) : !s.skip_value()) return false;
    }
    return s.end_seq(n);
  }
  s.fail(invalid_type(v, spec.name));
  return false;
}

bool read_tagged(Source& s, const TaggedSpec& spec, void* out) {
  // The buffered members of a message usually fit on the stack.
  alignas(std::max_align_t) std::byte stack[2048];
  std::pmr::monotonic_buffer_resource memory(stack, sizeof stack);
  Content rest(&memory);
  rest.nodes().reserve(16);
  size_t index = 0;
  if (!s.scan_tagged(spec, index, rest)) return false;
  void* alt = spec.emplace(out, index);
  const VariantSpec& variant = spec.variants[index];
  ContentSource members(rest);
  bool ok = variant.record ? read_record(members, *variant.record, alt)
                           : read_unit_variant(members, variant);
  if (!ok) {
    s.adopt(*members.take_error());
    return false;
  }
  return true;
}

bool read_list(Source& s, void* vec, void* (*append)(void*), bool (*read_elem)(Source&, void*)) {
  Scalar v;
  if (!s.scalar(v)) return false;
  if (v.kind != Kind::Seq) {
    s.fail(invalid_type(v, "a sequence"));
    return false;
  }
  if (!s.begin_seq()) return false;
  size_t count = 0;
  for (bool first = true;; first = false) {
    bool done;
    if (!s.next_element(done, first)) return false;
    if (done) break;
    if (!read_elem(s, append(vec))) return false;
    ++count;
  }
  return s.end_seq(count);
}

bool read_optional(Source& s, void* opt, void* (*set)(void*), bool (*read_elem)(Source&, void*)) {
  bool was_null;
  if (!s.take_null(was_null)) return false;
  if (was_null) return true;
  return read_elem(s, set(opt));
}

std::optional<ReadError> read_text(std::string_view text, bool (*read)(Source&, void*),
                                   void* out) {
  TextSource src(text);
  if (!read(src, out) || !src.finish()) return src.take_error();
  return std::nullopt;
}

// ---- Writers ----

void write_value(JsonWriter& w, bool value) { w.boolean(value); }
void write_value(JsonWriter& w, uint8_t value) { w.u64(value); }
void write_value(JsonWriter& w, uint16_t value) { w.u64(value); }
void write_value(JsonWriter& w, uint32_t value) { w.u64(value); }
void write_value(JsonWriter& w, uint64_t value) { w.u64(value); }
void write_value(JsonWriter& w, int32_t value) { w.i64(value); }
void write_value(JsonWriter& w, int64_t value) { w.i64(value); }
void write_value(JsonWriter& w, float value) { w.f32(value); }
void write_value(JsonWriter& w, double value) { w.f64(value); }
void write_value(JsonWriter& w, std::string_view value) { w.string(value); }
void write_value(JsonWriter& w, const std::string& value) { w.string(value); }
void write_value(JsonWriter& w, const Uuid& value) { w.string(value.to_string()); }

void write_fields(JsonWriter& w, const RecordSpec& spec, const void* record) {
  for (const FieldSpec& f : spec.fields) {
    if (!f.write || (f.omit && f.omit(record))) continue;
    w.key(f.name);
    f.write(w, record);
  }
}

void write_record(JsonWriter& w, const RecordSpec& spec, const void* record) {
  w.begin_object();
  write_fields(w, spec, record);
  w.end_object();
}

void write_tagged(JsonWriter& w, const TaggedSpec& spec, const void* value) {
  size_t index = spec.index_of(value);
  const VariantSpec& variant = spec.variants[index];
  w.begin_object();
  w.key(spec.tag);
  w.string(variant.name);
  if (variant.record) write_fields(w, *variant.record, spec.alternative(value));
  w.end_object();
}

}  // namespace kestrovan::protocol::json

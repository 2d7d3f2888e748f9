// ContentSource: reading values back from a buffered tree. Its errors carry no position.
#include <fmt/format.h>

#include "protocol/json_read.h"

namespace kestrovan::protocol::json {

// ---- ContentSource ----

ContentSource::ContentSource(const Content& content) : content_(content) {}

void ContentSource::fail(std::string message) {
  if (!error_) error_ = ReadError{std::move(message)};
}

void ContentSource::fail_container(std::string message) { fail(std::move(message)); }

bool ContentSource::scalar(Scalar& out) {
  if (error_) return false;
  const auto& n = here();
  out.kind = n.kind;
  out.b = n.b;
  out.u = n.kind == Kind::U64 ? n.u : 0;
  out.i = n.kind == Kind::I64 ? n.i : 0;
  out.f = n.kind == Kind::F64 ? n.f : 0;
  out.s = n.s;
  if (n.kind != Kind::Map && n.kind != Kind::Seq) ++pos_;
  return true;
}

bool ContentSource::take_null(bool& was_null) {
  if (error_) return false;
  was_null = here().kind == Kind::Null;
  if (was_null) ++pos_;
  return true;
}

bool ContentSource::begin_map() {
  if (error_) return false;
  CHECK(depth_ < ends_.size());
  ends_[depth_++] = pos_ + here().span;
  ++pos_;
  return true;
}

bool ContentSource::next_key(std::string_view& key, bool& done, bool) {
  if (error_) return false;
  done = pos_ >= ends_[depth_ - 1];
  if (!done) key = content_.nodes()[pos_++].s;
  return true;
}

bool ContentSource::end_map() {
  if (error_) return false;
  pos_ = ends_[--depth_];
  return true;
}

bool ContentSource::begin_seq() { return begin_map(); }

bool ContentSource::next_element(bool& done, bool) {
  if (error_) return false;
  done = pos_ >= ends_[depth_ - 1];
  return true;
}

bool ContentSource::end_seq(size_t consumed) {
  if (error_) return false;
  size_t remaining = 0;
  for (size_t p = pos_; p < ends_[depth_ - 1]; p += content_.nodes()[p].span) ++remaining;
  if (remaining) {
    fail(fmt::format("invalid length {}, expected {} element{} in sequence", consumed + remaining,
                     consumed, consumed == 1 ? "" : "s"));
    return false;
  }
  return end_map();
}

bool ContentSource::skip_value() {
  if (error_) return false;
  pos_ += here().span;
  return true;
}

bool ContentSource::scan_tagged(const TaggedSpec& spec, size_t& index, Content& rest) {
  if (error_) return false;
  const auto& nodes = content_.nodes();
  const auto& top = here();
  auto& out = rest.nodes();
  out.clear();
  out.emplace_back();
  size_t end = pos_ + top.span;
  if (top.kind == Kind::Map) {
    bool found = false;
    uint32_t count = 0;
    for (size_t p = pos_ + 1; p < end;) {
      size_t value = p + 1;
      size_t next = value + nodes[value].span;
      if (nodes[p].s == spec.tag) {
        if (found) {
          fail(fmt::format("duplicate field `{}`", spec.tag));
          return false;
        }
        found = true;
        pos_ = value;
        if (!tag_variant(spec, index)) return false;
      } else {
        out.insert(out.end(), nodes.begin() + static_cast<ptrdiff_t>(p),
                   nodes.begin() + static_cast<ptrdiff_t>(next));
        ++count;
      }
      p = next;
    }
    if (!found) {
      fail(fmt::format("missing field `{}`", spec.tag));
      return false;
    }
    out[0].kind = Kind::Map;
    out[0].count = count;
  } else if (top.kind == Kind::Seq) {
    if (top.count == 0) {
      fail(fmt::format("missing field `{}`", spec.tag));
      return false;
    }
    size_t first = pos_ + 1;
    size_t after = first + nodes[first].span;
    pos_ = first;
    if (!tag_variant(spec, index)) return false;
    out.insert(out.end(), nodes.begin() + static_cast<ptrdiff_t>(after),
               nodes.begin() + static_cast<ptrdiff_t>(end));
    out[0].kind = Kind::Seq;
    out[0].count = top.count - 1;
  } else {
    Scalar v;
    scalar(v);
    fail(fmt::format("invalid type: {}, expected {}", describe(v), spec.name));
    return false;
  }
  out[0].span = static_cast<uint32_t>(out.size());
  pos_ = end;
  return true;
}

bool ContentSource::tag_variant(const TaggedSpec& spec, size_t& index) {
  Scalar v;
  if (!scalar(v)) return false;
  if (v.kind == Kind::U64) {
    if (v.u < spec.variants.size()) {
      index = static_cast<size_t>(v.u);
      return true;
    }
    fail(fmt::format("invalid value: {}, expected variant index 0 <= i < {}", describe(v),
                     spec.variants.size()));
    return false;
  }
  if (v.kind != Kind::String) {
    if (v.kind == Kind::Map || v.kind == Kind::Seq) skip_value();
    fail(fmt::format("invalid type: {}, expected variant identifier", describe(v)));
    return false;
  }
  return match_tag(*this, spec, v.s, index);
}

bool ContentSource::enum_variant(const EnumSpec& spec, size_t& index) {
  if (error_) return false;
  const auto& nodes = content_.nodes();
  const auto& n = here();
  std::string_view name;
  size_t end = pos_ + n.span;
  if (n.kind == Kind::String) {
    name = n.s;
  } else if (n.kind == Kind::Map) {
    if (n.count != 1) {
      fail("invalid value: map, expected map with a single key");
      return false;
    }
    name = nodes[pos_ + 1].s;
  } else {
    Scalar v;
    scalar(v);
    fail(fmt::format("invalid type: {}, expected string or map", describe(v)));
    return false;
  }
  bool found = false;
  for (size_t i = 0; i < spec.names.size(); ++i) {
    if (spec.names[i] == name) {
      index = i;
      found = true;
      break;
    }
  }
  if (!found) {
    fail(unknown_variant_text(name, spec.names));
    return false;
  }
  if (n.kind == Kind::Map) {
    const auto& value = nodes[pos_ + 2];
    if (value.kind != Kind::Null && !(value.kind == Kind::Map && value.count == 0)) {
      Scalar v;
      v.kind = value.kind;
      v.b = value.b;
      v.u = value.kind == Kind::U64 ? value.u : 0;
      v.i = value.kind == Kind::I64 ? value.i : 0;
      v.f = value.kind == Kind::F64 ? value.f : 0;
      v.s = value.s;
      fail(fmt::format("invalid type: {}, expected unit", describe(v)));
      return false;
    }
  }
  pos_ = end;
  return true;
}

}  // namespace kestrovan::protocol::json

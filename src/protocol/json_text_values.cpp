// TextSource, the part above the token scanner: skipping unknown values without recursion,
// buffering a value into a Content tree, the tag of a tagged message, plain enumerations and the
// end of the text.
#include <fmt/format.h>

#include "protocol/json_read.h"

namespace kestrovan::protocol::json {

// Skips one value of any depth without recursion: the open containers are kept as a string of
// bracket bytes.
bool TextSource::ignore_value() {
  std::string frames;
  int enclosing = 0;
  std::string_view unused;
  Scalar num;
  for (;;) {
    int c = peek_ws();
    int frame = 0;
    switch (c) {
      case -1:
        syntax_at_peek("EOF while parsing a value");
        return false;
      case 'n':
        ++pos_;
        if (!read_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!read_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!read_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!read_string(unused, true)) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        ++pos_;
        frame = c;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!read_number(num, true)) return false;
          break;
        }
        syntax_at_peek("expected value");
        return false;
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      return true;
    }
    for (;;) {
      int p = peek_ws();
      if (p == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (p == ']' && frame == '[') || (p == '}' && frame == '{');
      if (!closes) {
        if (p < 0) {
          syntax_at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
          return false;
        }
        if (accept_comma) {
          syntax_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          return false;
        }
        break;
      }
      ++pos_;
      if (frames.empty()) return true;
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      int p = peek_ws();
      if (p != '"') {
        syntax_at_peek(p < 0 ? "EOF while parsing an object" : "key must be a string");
        return false;
      }
      ++pos_;
      if (!read_string(unused, true)) return false;
      p = peek_ws();
      if (p != ':') {
        syntax_at_peek(p < 0 ? "EOF while parsing an object" : "expected `:`");
        return false;
      }
      ++pos_;
    }
    enclosing = frame;
  }
}

bool TextSource::skip_value() {
  if (!prepare()) return false;
  return ignore_value();
}

// One whole value into `out` (containers count against the nesting limit).
bool TextSource::build(Content& out) {
  Scalar v;
  if (!scalar(v)) return false;
  auto& nodes = out.nodes();
  size_t at = nodes.size();
  nodes.emplace_back();
  Content::Node& n = nodes.back();
  n.kind = v.kind;
  switch (v.kind) {
    case Kind::Bool: n.b = v.b; return true;
    case Kind::U64: n.u = v.u; return true;
    case Kind::I64: n.i = v.i; return true;
    case Kind::F64: n.f = v.f; return true;
    case Kind::Null: return true;
    case Kind::String:
      n.s = v.s.data() == scratch_.data() ? out.keep(v.s) : v.s;
      return true;
    case Kind::Map: {
      if (!begin_map()) return false;
      uint32_t count = 0;
      for (bool first = true;; first = false) {
        std::string_view key;
        bool done;
        if (!next_key(key, done, first)) return false;
        if (done) break;
        Content::Node k;
        k.kind = Kind::String;
        k.s = key.data() == scratch_.data() ? out.keep(key) : key;
        nodes.push_back(k);
        if (!build(out)) return false;
        ++count;
      }
      nodes[at].count = count;
      nodes[at].span = static_cast<uint32_t>(nodes.size() - at);
      return end_map();
    }
    case Kind::Seq: {
      if (!begin_seq()) return false;
      uint32_t count = 0;
      for (bool first = true;; first = false) {
        bool done;
        if (!next_element(done, first)) return false;
        if (done) break;
        if (!build(out)) return false;
        ++count;
      }
      nodes[at].count = count;
      nodes[at].span = static_cast<uint32_t>(nodes.size() - at);
      return end_seq(count);
    }
  }
  return true;
}

bool TextSource::scan_tagged(const TaggedSpec& spec, size_t& index, Content& rest) {
  Scalar v;
  if (!scalar(v)) return false;
  auto& nodes = rest.nodes();
  nodes.clear();
  nodes.emplace_back();
  if (v.kind == Kind::Map) {
    if (!begin_map()) return false;
    bool found = false;
    uint32_t count = 0;
    for (bool first = true;; first = false) {
      std::string_view key;
      bool done;
      if (!next_key(key, done, first)) return false;
      if (done) break;
      if (key == spec.tag) {
        if (found) {
          fail_container(fmt::format("duplicate field `{}`", spec.tag));
          return false;
        }
        found = true;
        if (!tag_variant(spec, index)) return false;
        continue;
      }
      Content::Node k;
      k.kind = Kind::String;
      k.s = key.data() == scratch_.data() ? rest.keep(key) : key;
      nodes.push_back(k);
      if (!build(rest)) return false;
      ++count;
    }
    if (!found) {
      fail_container(fmt::format("missing field `{}`", spec.tag));
      return false;
    }
    nodes[0].kind = Kind::Map;
    nodes[0].count = count;
    nodes[0].span = static_cast<uint32_t>(nodes.size());
    return end_map();
  }
  if (v.kind == Kind::Seq) {
    if (!begin_seq()) return false;
    bool done;
    if (!next_element(done, true)) return false;
    if (done) {
      fail_container(fmt::format("missing field `{}`", spec.tag));
      return false;
    }
    if (!tag_variant(spec, index)) return false;
    uint32_t count = 0;
    for (;;) {
      if (!next_element(done, false)) return false;
      if (done) break;
      if (!build(rest)) return false;
      ++count;
    }
    nodes[0].kind = Kind::Seq;
    nodes[0].count = count;
    nodes[0].span = static_cast<uint32_t>(nodes.size());
    return end_seq(count);
  }
  fail(fmt::format("invalid type: {}, expected {}", describe(v), spec.name));
  return false;
}

bool TextSource::tag_variant(const TaggedSpec& spec, size_t& index) {
  Scalar v;
  if (!scalar(v)) return false;
  if (v.kind != Kind::String) {
    fail(fmt::format("invalid type: {}, expected variant identifier", describe(v)));
    return false;
  }
  return match_tag(*this, spec, v.s, index);
}

bool TextSource::enum_variant(const EnumSpec& spec, size_t& index) {
  if (!prepare()) return false;
  int c = peek_ws();
  auto match = [&](std::string_view name) {
    for (size_t i = 0; i < spec.names.size(); ++i) {
      if (spec.names[i] == name) {
        index = i;
        return true;
      }
    }
    fail(unknown_variant_text(name, spec.names));
    return false;
  };
  if (c == '"') {
    Scalar v;
    return scalar(v) && match(v.s);
  }
  if (c != '{') {
    syntax_at_peek(c < 0 ? "EOF while parsing a value" : "expected value");
    return false;
  }
  // {"name": null}: the variant named by the one member.
  if (!enter()) return false;
  Scalar v;
  if (!scalar(v)) return false;
  if (v.kind != Kind::String) {
    fail("invalid type: " + describe(v) + ", expected variant identifier");
    return false;
  }
  if (!match(v.s)) return false;
  owe_colon_ = true;
  if (!scalar(v)) return false;
  if (v.kind != Kind::Null) {
    fail("invalid type: " + describe(v) + ", expected unit");
    return false;
  }
  c = peek_ws();
  if (c != '}') {
    syntax(c < 0 ? "EOF while parsing an object" : "expected value");
    return false;
  }
  ++pos_;
  closers_.pop_back();
  ++remaining_depth_;
  return true;
}

bool TextSource::finish() {
  if (error_) return false;
  if (peek_ws() >= 0) {
    syntax_at_peek("trailing characters");
    return false;
  }
  return true;
}

}  // namespace kestrovan::protocol::json

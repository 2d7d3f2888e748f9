#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestrovan::protocol::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Re-lays the shortest scientific text of std::to_chars ("d.ddde±XX") into the wire's notation.
template <class F>
std::string shortest_text(F value, int plain_low, int plain_high) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  int n = static_cast<int>(digits.size());
  if (exp >= plain_low && exp <= plain_high) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

}  // namespace

std::string float_text(float value) { return shortest_text(value, -6, 12); }
std::string double_text(double value) { return shortest_text(value, -5, 15); }

void append_escaped(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the pending run of characters that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

JsonWriter::JsonWriter(std::string& out, Style style, size_t limit)
    : str_(&out), style_(style), limit_(limit) {}

JsonWriter::JsonWriter(std::span<char> fixed, size_t& length, Style style)
    : fixed_(fixed.data()), fixed_length_(&length), style_(style), limit_(fixed.size()) {}

bool JsonWriter::write_bytes(std::string_view bytes) {
  if (!ok_) return false;
  if (bytes.size() > limit_ || size() > limit_ - bytes.size()) {
    ok_ = false;
    return false;
  }
  if (str_) {
    str_->append(bytes);
  } else if (!bytes.empty()) {
    std::memcpy(fixed_ + *fixed_length_, bytes.data(), bytes.size());
    *fixed_length_ += bytes.size();
  }
  return true;
}

// The escaped text, run by run, each write checked against the limit.
void JsonWriter::append_string_body(std::string_view text) {
  size_t run = 0;
  char esc[6] = {'\\', 'u', '0', '0', 0, 0};
  for (size_t i = 0; i < text.size() && ok_; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append(text.substr(run, i - run));
    run = i + 1;
    char shortform = 0;
    switch (c) {
      case '"': shortform = '"'; break;
      case '\\': shortform = '\\'; break;
      case 0x08: shortform = 'b'; break;
      case 0x09: shortform = 't'; break;
      case 0x0A: shortform = 'n'; break;
      case 0x0C: shortform = 'f'; break;
      case 0x0D: shortform = 'r'; break;
      default: break;
    }
    if (shortform) {
      char two[2] = {'\\', shortform};
      append(std::string_view(two, 2));
    } else {
      esc[4] = kHex[c >> 4];
      esc[5] = kHex[c & 0xF];
      append(std::string_view(esc, 6));
    }
  }
  append(text.substr(run));
}

void JsonWriter::newline_indent() {
  if (style_ != Style::Pretty) return;
  append('\n');
  for (int i = 0; i < depth_; ++i) append("  ");
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  uint64_t bit = uint64_t{1} << ((depth_ - 1) & 63);
  if (has_items_ & bit) append(',');
  has_items_ |= bit;
  newline_indent();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append('"');
  append_string_body(name);
  append(style_ == Style::Pretty ? "\": " : "\":");
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  append('{');
  ++depth_;
  has_items_ &= ~(uint64_t{1} << ((depth_ - 1) & 63));
}

void JsonWriter::end_object() {
  bool items = has_items_ & (uint64_t{1} << ((depth_ - 1) & 63));
  --depth_;
  if (items) newline_indent();
  append('}');
}

void JsonWriter::begin_array() {
  before_value();
  append('[');
  ++depth_;
  has_items_ &= ~(uint64_t{1} << ((depth_ - 1) & 63));
}

void JsonWriter::end_array() {
  bool items = has_items_ & (uint64_t{1} << ((depth_ - 1) & 63));
  --depth_;
  if (items) newline_indent();
  append(']');
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append('"');
  append_string_body(text);
  append('"');
}

void JsonWriter::boolean(bool value) {
  before_value();
  append(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  append("null");
}

void JsonWriter::u64(uint64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  append(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void JsonWriter::i64(int64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  append(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void JsonWriter::f32(float value) {
  before_value();
  append(float_text(value));
}

void JsonWriter::f64(double value) {
  before_value();
  append(double_text(value));
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  append(json);
}

}  // namespace kestrovan::protocol::json

// Compares the TOML reader with Python's tomllib (TOML 1.0) on a corpus of documents and on
// mutations of them made at test time: what tomllib refuses the reader must refuse, and what it
// reads the reader must read to the same tree. The reader runs with its TOML 1.0 grammar here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "state/toml_numbers.h"
#include "state/toml_reader.h"

namespace kestrovan::state::toml {
namespace {

constexpr char kOracle[] = R"PY(
import datetime, json, struct, sys, tomllib
def conv(v):
    if isinstance(v, bool): return {"bool": v}
    if isinstance(v, int): return {"int": str(v)}
    if isinstance(v, float): return {"float": "nan" if v != v else struct.pack(">d", v).hex()}
    if isinstance(v, str): return {"str": v}
    if isinstance(v, datetime.datetime):
        return {"datetime" if v.tzinfo else "datetime-local": v.isoformat()}
    if isinstance(v, datetime.date): return {"date": v.isoformat()}
    if isinstance(v, datetime.time): return {"time": v.isoformat()}
    if isinstance(v, list): return [conv(x) for x in v]
    return {"table": {k: conv(x) for k, x in v.items()}}
sys.stdout.reconfigure(encoding="utf-8")
for doc in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        out = conv(tomllib.loads(doc))
    except tomllib.TOMLDecodeError:
        out = None
    print(json.dumps(out, ensure_ascii=False, sort_keys=True, separators=(",", ":")))
)PY";

// Documents that tomllib reads or refuses; the comparison decides, not a label.
const char* const kCorpus[] = {
    "",
    "# comment only\n",
    "a = 1\nb = -2\nc = +3\nd = 1_000_000\ne = 0\nf = -0\ng = +0\n",
    "hex = 0xDEAD_beef\noct = 0o755\nbin = 0b1101_0011\n",
    "f1 = 1.0\nf2 = -3.1415\nf3 = 5e+22\nf4 = 1e06\nf5 = -2E-2\nf6 = 6.626e-34\nf7 = "
    "224_617.445_991_228\n",
    "i = inf\nj = +inf\nk = -inf\nn = nan\nm = +nan\no = -nan\nz = -0.0\nbig = 1e400\ntiny = "
    "1e-400\n",
    "s = \"tab\\there \\\"q\\\" \\\\ \\u00e9 \\U0001F600 \\b\\f\\n\\r\"\n",
    "s = 'C:\\Users\\nodejs\\templates'\nt = '<\\i\\c*\\s*>'\n",
    "s = \"\"\"\nRoses are red\nViolets are blue\"\"\"\n",
    "s = \"\"\"\\\n  The quick \\\n\n  brown fox.\\\n  \"\"\"\n",
    "s = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\nt = \"\"\"\"This,\" she "
    "said, \"is just a pointless statement.\"\"\"\"\n",
    "s = '''\nThe first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is "
    "preserved.\n'''\nq = ''''That,' she said, 'is still pointless.''''\n",
    "s = \"\"\"\"\"\"\nt = ''''''\nu = \"\"\"\"\"\"\"\"\n",
    "odt1 = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00-07:00\nodt3 = "
    "1979-05-27T00:32:00.999999-07:00\n"
    "odt4 = 1979-05-27 07:32:00Z\nodt5 = 1979-05-27t07:32:00z\n",
    "ldt1 = 1979-05-27T07:32:00\nldt2 = 1979-05-27T00:32:00.999999999\nld = 1979-05-27\nlt1 = "
    "07:32:00\nlt2 = 00:32:00.5\n",
    "leap = 2000-02-29\n",
    "a = 2021-02-29\n",
    "a = 2021-04-31\n",
    "a = 0000-01-01\n",
    "a = 1979-05-27T24:00:00\n",
    "a = 1979-05-27T07:32:00+24:00\n",
    "a = 1979-05-27 # date and a comment\nb = 1979-05-27T07:32\n",
    "a = 07:32\n",
    "arr = [ 1, 2, 3 ]\nnested = [ [ 1, 2 ], [\"a\", 'b'], [ {x = 1}, 2.5 ] ]\nempty = []\n",
    "arr = [\n  1, # one\n  2,\n  # comment line\n  3,\n]\n",
    "arr = [,]\n",
    "arr = [1,,2]\n",
    "arr = [1 2]\n",
    "t = { x = 1, y = { z = \"a\" }, w.v = true }\nempty = {}\n",
    "t = { x = 1, }\n",
    "t = { x = 1,\n y = 2 }\n",
    "t = { a.b = 1, a.c = 2 }\n",
    "t = { a = { b = 1 }, a.c = 2 }\n",
    "t = { a = 1, a = 2 }\n",
    "[table]\nkey = \"value\"\n[table.sub]\nk = 1\n[other]\n",
    "[ a . b . c ]\nd = 1\n",
    "[a.\"b c\".'d']\ne = 1\n\"\" = 2\n'' = 3\n",
    "name.first = \"Tom\"\nname.last = \"P\"\nphysical.color = \"orange\"\nsite.\"google.com\" = "
    "true\n",
    "a.b = 1\na.b.c = 2\n",
    "a = 1\na = 2\n",
    "[a]\n[a]\n",
    "[a.b]\n[a]\n",
    "[a]\n[a.b]\n[a]\n",
    "a.b = 1\n[a]\n",
    "a.b = 1\n[a.c]\n",
    "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = "
    "true\n",
    "[fruit]\napple.color = \"red\"\n[fruit.apple]\n",
    "[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n",
    "[a.b.c]\nz = 9\n[a]\nb.d = 1\n",
    "t = {}\n[t.x]\n",
    "t = {}\nt.x = 1\n",
    "arr = []\n[[arr]]\n",
    "[[products]]\nname = \"Hammer\"\n[[products]]\n[[products]]\nname = \"Nail\"\n",
    "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname "
    "= \"red\"\n"
    "[[fruits.varieties]]\nname = \"granny\"\n[[fruits]]\nname = "
    "\"banana\"\n[[fruits.varieties]]\nname = \"plantain\"\n",
    "[fruit.physical]\ncolor = \"red\"\n[[fruit]]\n",
    "[[fruits]]\n[fruits]\n",
    "[[a]]\nb = {}\n[[a]]\n[a.b]\n",
    "[[a.b]]\n[a]\nc = 1\n",
    "[[x.y]]\n[x]\ny.z = 1\n",
    "a = 01\n",
    "a = 1.\n",
    "a = .1\n",
    "a = 1e\n",
    "a = 1__0\n",
    "a = _1\n",
    "a = 1_\n",
    "a = 0x\n",
    "a = 0X1\n",
    "a = +0x1\n",
    "a = 0b2\n",
    "a = 1.e5\n",
    "a = 0e5\n",
    "a = 3.14_\n",
    "a = infinity\n",
    "a = truex\n",
    "a = True\n",
    "a =\n",
    "= 1\n",
    "a b = 1\n",
    "a.=1\n",
    "[a]b = 1\n",
    "[]\n",
    "[[a]\n",
    "[ [a]]\n",
    "a = \"\\x41\"\n",
    "a = \"\\e\"\n",
    "a = \"\\q\"\n",
    "a = \"\\uD800\"\n",
    "a = \"\\u00\"\n",
    "a = \"unterminated\n",
    "a = 'lit\nb'\n",
    "a = \"\"\"\\  x\n\"\"\"\n",
    "k = 1 # tab\tok\n",
    "k = 1 # del \x7f\n",
    "k = 1 # nul \x01\n",
    "k = \"a\x7f\"\n",
    "k = 1\r\nj = 2\r\n",
    "k = 1\rj = 2\n",
    "s = \"\"\"a\r\nb\"\"\"\n",
    "# c\r\n",
    "k = \"\"\"a\rb\"\"\"\n",
    "\"k\nx\" = 1\n",
    "\"a\"\"b\" = 1\n",
    "'''k''' = 1\n",
    "k = 1 2\n",
    "k = [1] [2]\n",
    "k = { a = 1 } x\n",
    "é = 1\n",
    "\"é\" = \"ü\"\n",
    "k = \"\xe2\x80\xa8\"\n",
    "[a]\n[b]\n[a.c]\n",
    "a = 9223372036854775807\nb = -9223372036854775808\nc = 18446744073709551615\nd = "
    "0xffffffffffffffffffff\n",
    "a = [1, 'two', 3.0, true, 1979-05-27, [], {}]\n",
};

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<int>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The decimal text of a digit string in any radix, however long.
std::string decimal_of(std::string_view digits, int radix, bool negative) {
  std::vector<int> dec{0};  // least significant first
  for (char c : digits) {
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    int carry = d;
    for (int& x : dec) {
      int v = x * radix + carry;
      x = v % 10;
      carry = v / 10;
    }
    while (carry) {
      dec.push_back(carry % 10);
      carry /= 10;
    }
  }
  while (dec.size() > 1 && dec.back() == 0)
    dec.pop_back();
  std::string out = negative && !(dec.size() == 1 && dec[0] == 0) ? "-" : "";
  for (auto it = dec.rbegin(); it != dec.rend(); ++it)
    out += static_cast<char>('0' + *it);
  return out;
}

// The form of a date-time that Python's isoformat() gives.
std::string iso_form(const Value& v) {
  std::string t = v.text;
  auto time_part = [](std::string_view s, std::string& out) {
    out += s.substr(0, 8);
    size_t p = 8;
    if (p < s.size() && s[p] == '.') {
      std::string frac;
      ++p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])))
        frac += s[p++];
      frac = frac.substr(0, 6);
      frac.resize(6, '0');
      if (frac != "000000")
        out += "." + frac;
    }
    return p;
  };
  std::string out;
  switch (v.datetime_form) {
    case DatetimeForm::LocalDate:
      return json_string(t);
    case DatetimeForm::LocalTime:
      time_part(t, out);
      return json_string(out);
    default:
      break;
  }
  out = t.substr(0, 10) + "T";
  size_t p = 11 + time_part(std::string_view(t).substr(11), out);
  if (v.datetime_form == DatetimeForm::OffsetDateTime) {
    std::string off = t.substr(p);
    if (off == "Z" || off == "z" || off == "-00:00")
      off = "+00:00";
    out += off;
  }
  return json_string(out);
}

std::string canonical(const Value& v) {
  switch (v.kind) {
    case Kind::Boolean:
      return fmt::format("{{\"bool\":{}}}", v.boolean ? "true" : "false");
    case Kind::Integer:
      return fmt::format("{{\"int\":\"{}\"}}", decimal_of(v.text, v.radix, v.negative));
    case Kind::Float: {
      auto d = to_double(v);
      double x = d ? *d : (v.text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
      if (std::isnan(x))
        return "{\"float\":\"nan\"}";
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      return fmt::format("{{\"float\":\"{:016x}\"}}", bits);
    }
    case Kind::String:
      return "{\"str\":" + json_string(v.text) + "}";
    case Kind::Datetime: {
      const char* tag = v.datetime_form == DatetimeForm::OffsetDateTime  ? "datetime"
                        : v.datetime_form == DatetimeForm::LocalDateTime ? "datetime-local"
                        : v.datetime_form == DatetimeForm::LocalDate     ? "date"
                                                                         : "time";
      return fmt::format("{{\"{}\":{}}}", tag, iso_form(v));
    }
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.elements.size(); ++i)
        out += (i ? "," : "") + canonical(v.elements[i]);
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{\"table\":{";
      for (size_t i = 0; i < v.entries.size(); ++i) {
        out += (i ? "," : "") + json_string(v.entries[i].key) + ":" + canonical(v.entries[i].value);
      }
      return out + "}}";
    }
  }
  return "?";
}

// Mutations keep the text valid UTF-8: they touch ASCII bytes only.
std::string mutate(std::string doc, std::mt19937& rng) {
  static constexpr std::string_view kAlphabet = " \t\n=[]{},.\"'#0123456789abexotrufnZT:-+_\\";
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int edits = pick(4) == 0 ? 2 : 1;
  for (int k = 0; k < edits; ++k) {
    size_t at = doc.empty() ? 0 : pick(doc.size() + 1);
    switch (pick(4)) {
      case 0:
        if (at < doc.size() && static_cast<unsigned char>(doc[at]) < 0x80)
          doc.erase(at, 1);
        break;
      case 1:
      case 2:
        if (at == doc.size() || static_cast<unsigned char>(doc[at]) < 0x80)
          doc.insert(at, 1, kAlphabet[pick(kAlphabet.size())]);
        break;
      default: {
        size_t line_start = doc.rfind('\n', at == 0 ? 0 : at - 1);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        size_t line_end = doc.find('\n', line_start);
        if (line_end == std::string::npos)
          break;
        doc.insert(line_end + 1, doc.substr(line_start, line_end - line_start + 1));
      }
    }
  }
  return doc;
}

bool have_tomllib() {
  return std::system("python3 -c 'import tomllib' >/dev/null 2>&1") == 0;
}

TEST(TomlDifferential, AgreesWithTomllibOnCorpusAndMutations) {
  if (!have_tomllib())
    GTEST_SKIP() << "python3 with tomllib is not installed";
  std::vector<std::string> docs(std::begin(kCorpus), std::end(kCorpus));
  std::mt19937 rng(20261217);
  const size_t base = docs.size();
  for (int round = 0; round < 30; ++round) {
    for (size_t i = 0; i < base; ++i)
      docs.push_back(mutate(docs[i], rng));
  }

  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kestrovan-toml-diff-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream input(dir / "docs.json", std::ios::binary);
    input << "[";
    for (size_t i = 0; i < docs.size(); ++i)
      input << (i ? "," : "") << json_string(docs[i]);
    input << "]";
    std::ofstream(dir / "oracle.py", std::ios::binary) << kOracle;
  }
  std::string command =
      fmt::format("python3 '{}' '{}'", (dir / "oracle.py").string(), (dir / "docs.json").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  std::string expected;
  size_t index = 0, accepted = 0, disagreements = 0;
  while (std::getline(lines, expected)) {
    ASSERT_LT(index, docs.size());
    auto ours = parse(docs[index], Grammar::V1_0);
    std::string got = ours.ok() ? canonical(ours.value()) : "null";
    if (expected != "null")
      ++accepted;
    if (got != expected && ++disagreements <= 12) {
      ADD_FAILURE() << "document " << json_string(docs[index]) << "\n tomllib: " << expected
                    << "\n ours:    " << got
                    << (ours.ok() ? "" : "\n error: " + ours.error().message);
    }
    ++index;
  }
  EXPECT_EQ(index, docs.size());
  EXPECT_EQ(disagreements, 0u);
  // The corpus must exercise both outcomes to mean anything.
  EXPECT_GT(accepted, docs.size() / 10);
  EXPECT_LT(accepted, docs.size() * 4 / 5);
}

}  // namespace
}  // namespace kestrovan::state::toml

// A recursive-descent reader for TOML 1.1 (https://toml.io/en/v1.1.0), keeping byte spans.
//
// Table rules (TOML 1.1 "Table" and "Array of Tables"): a table is defined once by a header; a
// header may define a table that earlier headers only created on their way down; keys with dots
// create tables that no header may define later, and whose content no later section may extend
// through dotted keys; inline tables and arrays are complete when written.
#include "state/toml_reader.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "state/toml_lexing.h"

namespace kestrovan::state::toml {
namespace {

struct Node;
struct Child {
  Span key_span;
  std::unique_ptr<Node> node;
};

struct Node {
  Kind kind = Kind::Table;
  Span span;
  int depth = 0;
  std::string text;
  bool negative = false;
  uint8_t radix = 10;
  bool boolean = false;
  DatetimeForm form = DatetimeForm::OffsetDateTime;
  std::vector<std::unique_ptr<Node>> elements;
  std::map<std::string, Child> children;
  bool defined = false;      // defined by a header, or a finalised parent of dotted keys
  bool frozen = false;       // an inline table or an array written as a value
  bool table_array = false;  // an array made by [[headers]]
};

struct KeyPart {
  std::string name;
  Span span;
};
using Key = std::vector<KeyPart>;

struct Failure {
  Error error;
};

class Parser {
 public:
  Parser(std::string_view text, Grammar grammar) : lex_(text), grammar_(grammar) {}

  Value run() {
    root_ = std::make_unique<Node>();
    root_->span = Span{0, lex_.size()};
    root_->defined = true;
    current_ = root_.get();
    if (auto bad = first_invalid_utf8(lex_.text()))
      lex_.fail(*bad, "invalid UTF-8");
    while (true) {
      lex_.skip_ws();
      if (lex_.at_end())
        break;
      if (lex_.skip_newline())
        continue;
      char c = lex_.peek();
      if (is_key_start(c)) {
        key_value_statement();
        lex_.skip_ws();
      } else if (c == '[') {
        for (Node* n : pending_)
          n->defined = true;
        pending_.clear();
        if (lex_.peek(1) == '[') {
          array_table_header();
        } else {
          table_header();
        }
        lex_.skip_ws();
      } else if (c != '#') {
        lex_.fail(lex_.pos(), "expected a key, a table header or a comment");
      }
      lex_.skip_comment();
      if (lex_.at_end())
        break;
      if (!lex_.skip_newline())
        lex_.fail(lex_.pos(), "expected a line break after the statement");
    }
    return convert(*root_);
  }

 private:
  static bool is_key_start(char c) { return is_bare_key_char(c) || c == '"' || c == '\''; }

  KeyPart key_part() {
    size_t start = lex_.pos();
    char c = lex_.peek();
    if (is_bare_key_char(c)) {
      while (is_bare_key_char(lex_.peek()))
        lex_.advance(1);
      return {std::string(lex_.slice(start, lex_.pos())), {start, lex_.pos()}};
    }
    if (c == '"' || c == '\'') {
      if (lex_.starts_with(c == '"' ? "\"\"\"" : "'''")) {
        lex_.fail(start, "a key cannot be a multi-line string", 3);
      }
      std::string name = c == '"' ? lex_.basic_string(grammar_) : lex_.literal_string();
      return {std::move(name), {start, lex_.pos()}};
    }
    lex_.fail(start, "expected a key");
  }

  Key key() {
    Key parts;
    parts.push_back(key_part());
    lex_.skip_ws();
    while (lex_.peek() == '.') {
      lex_.advance(1);
      lex_.skip_ws();
      if (parts.size() >= static_cast<size_t>(kMaxDepth))
        lex_.fail(lex_.pos(), "key has too many parts");
      parts.push_back(key_part());
      lex_.skip_ws();
    }
    return parts;
  }

  static std::string dotted(const Key& key, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < key.size(); ++i) {
      if (i)
        out += '.';
      out += key[i].name;
    }
    return out;
  }

  Node* new_child(Node* parent, const KeyPart& part, Kind kind, Span span) {
    if (parent->depth + 1 > kMaxDepth)
      lex_.fail(part.span, "tables nested too deeply");
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->span = span;
    node->depth = parent->depth + 1;
    Node* raw = node.get();
    parent->children.emplace(part.name, Child{part.span, std::move(node)});
    return raw;
  }

  // Walks a header's key down to the table that holds its last part.
  Node* header_parent(const Key& key) {
    Node* table = root_.get();
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      auto it = table->children.find(key[i].name);
      if (it == table->children.end()) {
        table = new_child(table, key[i], Kind::Table, key[i].span);
        continue;
      }
      Node* n = it->second.node.get();
      if (n->frozen) {
        lex_.fail(key[i].span, fmt::format("`{}` was written inline and cannot be extended",
                                           dotted(key, i + 1)));
      }
      if (n->table_array)
        n = n->elements.back().get();
      if (n->kind != Kind::Table)
        lex_.fail(key[i].span, fmt::format("`{}` is not a table", dotted(key, i + 1)));
      table = n;
    }
    return table;
  }

  void table_header() {
    size_t start = lex_.pos();
    lex_.advance(1);
    lex_.skip_ws();
    Key k = key();
    if (lex_.peek() != ']')
      lex_.fail(lex_.pos(), "expected `]` after the table's name");
    lex_.advance(1);
    Span span{start, lex_.pos()};
    Node* parent = header_parent(k);
    const KeyPart& last = k.back();
    auto it = parent->children.find(last.name);
    if (it == parent->children.end()) {
      current_ = new_child(parent, last, Kind::Table, span);
      current_->defined = true;
      return;
    }
    Node* n = it->second.node.get();
    if (n->kind != Kind::Table || n->frozen || n->defined) {
      lex_.fail(last.span, fmt::format("`{}` is defined twice", dotted(k, k.size())));
    }
    n->defined = true;
    n->span = span;
    it->second.key_span = last.span;
    current_ = n;
  }

  void array_table_header() {
    size_t start = lex_.pos();
    lex_.advance(2);
    lex_.skip_ws();
    Key k = key();
    if (!lex_.starts_with("]]"))
      lex_.fail(lex_.pos(), "expected `]]` after the array's name");
    lex_.advance(2);
    Span span{start, lex_.pos()};
    Node* parent = header_parent(k);
    const KeyPart& last = k.back();
    auto it = parent->children.find(last.name);
    Node* array;
    if (it == parent->children.end()) {
      array = new_child(parent, last, Kind::Array, span);
      array->table_array = true;
      array->defined = true;
    } else {
      array = it->second.node.get();
      if (!array->table_array) {
        lex_.fail(last.span, fmt::format("`{}` is not an array of tables", dotted(k, k.size())));
      }
    }
    if (array->depth + 1 > kMaxDepth)
      lex_.fail(last.span, "tables nested too deeply");
    auto element = std::make_unique<Node>();
    element->span = span;
    element->depth = array->depth + 1;
    element->defined = true;
    current_ = element.get();
    array->elements.push_back(std::move(element));
  }

  void key_value_statement() {
    Key k = key();
    if (lex_.peek() != '=')
      lex_.fail(lex_.pos(), "expected `=` after the key");
    lex_.advance(1);
    lex_.skip_ws();
    int depth = current_->depth + static_cast<int>(k.size());
    if (depth > kMaxDepth)
      lex_.fail(k.back().span, "tables nested too deeply");
    std::unique_ptr<Node> value = parse_value(depth);
    Node* table = current_;
    for (size_t i = 0; i + 1 < k.size(); ++i) {
      auto it = table->children.find(k[i].name);
      if (it == table->children.end()) {
        table = new_child(table, k[i], Kind::Table, k[i].span);
        pending_.push_back(table);
        continue;
      }
      Node* n = it->second.node.get();
      if (n->kind != Kind::Table || n->frozen || n->defined) {
        lex_.fail(k[i].span,
                  fmt::format("`{}` cannot be extended with dotted keys here", dotted(k, i + 1)));
      }
      pending_.push_back(n);
      table = n;
    }
    insert(table, k, std::move(value));
  }

  void insert(Node* table, const Key& k, std::unique_ptr<Node> value) {
    const KeyPart& last = k.back();
    if (table->children.count(last.name)) {
      lex_.fail(last.span, fmt::format("duplicate key `{}`", dotted(k, k.size())));
    }
    table->children.emplace(last.name, Child{last.span, std::move(value)});
  }

  std::unique_ptr<Node> parse_value(int depth) {
    if (depth > kMaxDepth)
      lex_.fail(lex_.pos(), "values nested too deeply");
    auto node = std::make_unique<Node>();
    node->depth = depth;
    size_t start = lex_.pos();
    char c = lex_.peek();
    if (c == '"' || c == '\'') {
      node->kind = Kind::String;
      if (lex_.starts_with(c == '"' ? "\"\"\"" : "'''")) {
        node->text =
            c == '"' ? lex_.multiline_basic_string(grammar_) : lex_.multiline_literal_string();
      } else {
        node->text = c == '"' ? lex_.basic_string(grammar_) : lex_.literal_string();
      }
    } else if (lex_.starts_with("true")) {
      node->kind = Kind::Boolean;
      node->boolean = true;
      lex_.advance(4);
    } else if (lex_.starts_with("false")) {
      node->kind = Kind::Boolean;
      lex_.advance(5);
    } else if (c == '[') {
      parse_array(*node);
    } else if (c == '{') {
      parse_inline_table(*node);
    } else {
      Scalar s = lex_.scalar(grammar_);
      node->kind = s.kind;
      node->text = std::move(s.text);
      node->negative = s.negative;
      node->radix = s.radix;
      node->form = s.form;
    }
    node->span = Span{start, lex_.pos()};
    return node;
  }

  void parse_array(Node& node) {
    node.kind = Kind::Array;
    node.frozen = true;
    lex_.advance(1);
    lex_.skip_blank_lines_and_comments();
    while (lex_.peek() != ']') {
      if (lex_.at_end())
        lex_.fail(lex_.pos(), "unclosed array");
      node.elements.push_back(parse_value(node.depth + 1));
      lex_.skip_blank_lines_and_comments();
      if (lex_.peek() == ']')
        break;
      if (lex_.peek() != ',')
        lex_.fail(lex_.pos(), "expected `,` or `]` in the array");
      lex_.advance(1);
      lex_.skip_blank_lines_and_comments();
    }
    lex_.advance(1);
  }

  void inline_space() {
    if (grammar_ == Grammar::V1_1) {
      lex_.skip_blank_lines_and_comments();
    } else {
      lex_.skip_ws();
    }
  }

  void parse_inline_table(Node& node) {
    node.kind = Kind::Table;
    node.frozen = true;
    node.defined = true;
    lex_.advance(1);
    inline_space();
    if (lex_.peek() == '}') {
      lex_.advance(1);
      return;
    }
    while (true) {
      if (!is_key_start(lex_.peek()))
        lex_.fail(lex_.pos(), "expected a key in the inline table");
      Key k = key();
      if (lex_.peek() != '=')
        lex_.fail(lex_.pos(), "expected `=` after the key");
      lex_.advance(1);
      lex_.skip_ws();
      int depth = node.depth + static_cast<int>(k.size());
      if (depth > kMaxDepth)
        lex_.fail(k.back().span, "tables nested too deeply");
      std::unique_ptr<Node> value = parse_value(depth);
      Node* table = &node;
      for (size_t i = 0; i + 1 < k.size(); ++i) {
        auto it = table->children.find(k[i].name);
        if (it == table->children.end()) {
          table = new_child(table, k[i], Kind::Table, k[i].span);
          continue;
        }
        Node* n = it->second.node.get();
        if (n->kind != Kind::Table || n->frozen) {
          lex_.fail(k[i].span, fmt::format("`{}` cannot be extended here", dotted(k, i + 1)));
        }
        table = n;
      }
      insert(table, k, std::move(value));
      inline_space();
      if (lex_.peek() == '}')
        break;
      if (lex_.peek() != ',')
        lex_.fail(lex_.pos(), "expected `,` or `}` in the inline table");
      lex_.advance(1);
      inline_space();
      if (grammar_ == Grammar::V1_1 && lex_.peek() == '}')
        break;
    }
    lex_.advance(1);
  }

  static Value convert(Node& node) {
    Value v;
    v.kind = node.kind;
    v.span = node.span;
    v.text = std::move(node.text);
    v.negative = node.negative;
    v.radix = node.radix;
    v.boolean = node.boolean;
    v.datetime_form = node.form;
    v.elements.reserve(node.elements.size());
    for (auto& e : node.elements)
      v.elements.push_back(convert(*e));
    v.entries.reserve(node.children.size());
    for (auto& [name, child] : node.children) {
      v.entries.push_back(Entry{name, child.key_span, convert(*child.node)});
    }
    return v;
  }

  Lexer lex_;
  Grammar grammar_;
  std::unique_ptr<Node> root_;
  Node* current_ = nullptr;
  std::vector<Node*> pending_;
};

}  // namespace

Result<Value, Error> parse(std::string_view text, Grammar grammar) {
  try {
    Parser parser(text, grammar);
    return parser.run();
  } catch (LexFailure& f) {
    Error e;
    e.message = std::move(f.message);
    e.span = f.span;
    e.text = std::string(text);
    return Err<Error>{std::move(e)};
  }
}

}  // namespace kestrovan::state::toml

// The JSON reader shared by every wire message and JSON state file.
//
// A value is read from a Source: either the text itself (TextSource, every error ends with
// " at line L column C") or a buffered tree of an already scanned value (Content, errors carry no
// position). Tagged messages are read in two passes: the text is scanned once into a Content tree
// with the tag taken out wherever it stands, then the chosen variant reads its members from the
// tree.
//
// Reading rules (shared by all types): member names match byte for byte; an unknown member is
// skipped; a known member given twice fails with "duplicate field `x`"; after the object the first
// absent required member fails with "missing field `x`"; optional members read absent or null as
// none; defaulted members keep the default of the C++ member when absent. A record may also come as
// an array of its members in declaration order. Arrays and objects nest at most 127 deep where they
// are read as values (unknown members of a record read from text are skipped without limit, and
// without recursion). Only whitespace (space, tab, LF, CR) may follow the value.
//
// Field, record, variant and enumeration descriptions are plain constant tables (FieldSpec,
// RecordSpec, TaggedSpec, EnumSpec); json_map.h builds them from member pointers. All functions are
// pure: no state survives a call, any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/uuid.h"

namespace kestrovan::protocol::json {

class JsonWriter;

// A reading error: one message text, with its position when it was found while scanning text.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };

// One value as a reader meets it. For Seq and Map only `kind` is set and nothing is consumed.
struct Scalar {
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view s;  // valid until the next call on the source
};

// What was found, for "invalid type: {}, expected {}": "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Scalar& value);
// The "unknown variant `x`, expected ..." text for the names of an enumeration or tagged type.
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names);

class Content;
struct EnumSpec;
struct TaggedSpec;

// Where values come from. Readers call these in JSON order; every call returns false once an error
// is set, and the first error stays.
class Source {
 public:
  virtual ~Source() = default;

  // The next value if it is a scalar (consumed); for an array or object only its kind.
  virtual bool scalar(Scalar& out) = 0;
  // When the next value is null, consumes it and sets `was_null`.
  virtual bool take_null(bool& was_null) = 0;

  // An object or array is next (the caller saw Kind::Map/Seq). Counts one nesting level.
  virtual bool begin_map() = 0;
  // The next member name, or `done` at the closing brace (not consumed until end_map).
  virtual bool next_key(std::string_view& key, bool& done, bool first) = 0;
  virtual bool end_map() = 0;
  virtual bool begin_seq() = 0;
  virtual bool next_element(bool& done, bool first) = 0;
  // After the elements wanted: any further element fails ("trailing characters" in text,
  // "invalid length N, expected K elements in sequence" in content).
  virtual bool end_seq(size_t consumed) = 0;
  // Skips one whole value (an unknown member).
  virtual bool skip_value() = 0;
  // Reads a tagged value's object or array: the tag is read where it is met (first element of the
  // array form); every other member (element) is copied into `rest` as one Map (Seq).
  virtual bool scan_tagged(const TaggedSpec& spec, size_t& index, Content& rest) = 0;

  // A plain enumeration's value: a string, or an object with one member named after the variant.
  virtual bool enum_variant(const EnumSpec& spec, size_t& index) = 0;
  // A tag value; buffered content also takes the variant's index as an integer.
  virtual bool tag_variant(const TaggedSpec& spec, size_t& index) = 0;

  // A mapping error about the value just read (text: positioned where reading stands).
  virtual void fail(std::string message) = 0;
  // A mapping error about the object or array being read (missing, repeated members, short
  // arrays); text sources position it as the end of that container.
  virtual void fail_container(std::string message) = 0;

  // Takes over an error met while reading buffered members (it keeps having no position).
  void adopt(ReadError error) {
    if (!error_) error_ = std::move(error);
  }
  bool failed() const { return error_.has_value(); }
  const std::optional<ReadError>& error() const { return error_; }
  std::optional<ReadError> take_error() { return std::move(error_); }

 protected:
  std::optional<ReadError> error_;
};

// The buffered tree of one JSON value: a flat array of nodes in document order, a container
// followed by its children (object members as key node + value). Strings point into the scanned
// text when they hold no escape, else into storage owned by the tree. A Content never outlives the
// text it was scanned from.
class Content {
 public:
  struct Node {
    Kind kind = Kind::Null;
    bool b = false;
    uint32_t span = 1;   // nodes in this subtree, itself included
    uint32_t count = 0;  // Seq: elements; Map: members
    union {
      uint64_t u = 0;
      int64_t i;
      double f;
    };
    std::string_view s;
  };

  // Memory comes from `memory` (a caller's stack buffer, say), the default resource otherwise.
  explicit Content(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : nodes_(memory), kept_(memory) {}

  std::pmr::vector<Node>& nodes() { return nodes_; }
  const std::pmr::vector<Node>& nodes() const { return nodes_; }
  // Keeps an unescaped string and returns a view that lives as long as this tree.
  std::string_view keep(std::string_view text);
  void clear();

 private:
  std::pmr::vector<Node> nodes_;
  // A list: its strings never move, so views into them stay valid.
  std::pmr::forward_list<std::pmr::string> kept_;
};

// Reads one value from JSON text with positioned errors.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text);

  bool scalar(Scalar& out) override;
  bool take_null(bool& was_null) override;
  bool begin_map() override;
  bool next_key(std::string_view& key, bool& done, bool first) override;
  bool end_map() override;
  bool begin_seq() override;
  bool next_element(bool& done, bool first) override;
  bool end_seq(size_t consumed) override;
  bool skip_value() override;
  bool scan_tagged(const TaggedSpec& spec, size_t& index, Content& rest) override;
  bool enum_variant(const EnumSpec& spec, size_t& index) override;
  bool tag_variant(const TaggedSpec& spec, size_t& index) override;
  void fail(std::string message) override;
  void fail_container(std::string message) override;

  // After the value: only whitespace may follow, else "trailing characters".
  bool finish();

 private:
  bool prepare();  // consumes the ':' owed after a member name
  int peek_ws();   // next byte after whitespace, -1 at the end
  void error_at(const char* message, size_t index);
  void syntax(const char* message) { error_at(message, pos_); }
  void syntax_at_peek(const char* message);
  bool item_separator(int& c, bool first, const char* expected, const char* eof);
  bool read_string(std::string_view& out, bool ignore);
  bool read_hex4(uint16_t& out);
  bool read_number(Scalar& out, bool ignore);
  bool read_ident(const char* rest);
  bool ignore_value();
  bool build(Content& out);
  bool enter();

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool owe_colon_ = false;
  std::string scratch_;
  std::string closers_;  // the closing bracket of each open container
};

// Reads values from a buffered tree.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& content);

  bool scalar(Scalar& out) override;
  bool take_null(bool& was_null) override;
  bool begin_map() override;
  bool next_key(std::string_view& key, bool& done, bool first) override;
  bool end_map() override;
  bool begin_seq() override;
  bool next_element(bool& done, bool first) override;
  bool end_seq(size_t consumed) override;
  bool skip_value() override;
  bool scan_tagged(const TaggedSpec& spec, size_t& index, Content& rest) override;
  bool enum_variant(const EnumSpec& spec, size_t& index) override;
  bool tag_variant(const TaggedSpec& spec, size_t& index) override;
  void fail(std::string message) override;
  void fail_container(std::string message) override;

 private:
  const Content::Node& here() const { return content_.nodes()[pos_]; }
  const Content& content_;
  size_t pos_ = 0;
  // End index of each open container; a tree nests at most 128 deep (the reader's limit).
  std::array<size_t, 130> ends_;
  size_t depth_ = 0;
};

// ---- Descriptions ----

enum class Presence : uint8_t {
  Required,   // absent fails with "missing field"
  Optional,   // absent or null is none
  Defaulted,  // absent keeps the member's default; null fails like a wrong type
};

// How a member is left out on writing.
enum class Omit : uint8_t { Never, IfNone, IfFalse, IfEmpty, IfZero };

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
  // In the array form the elements may end before this member (it keeps its default or none).
  bool array_tail = false;
  bool (*read)(Source&, void* record) = nullptr;
  void (*write)(JsonWriter&, const void* record) = nullptr;
  // True when the member is left out of the written object; null = always written.
  bool (*omit)(const void* record) = nullptr;
};

struct RecordSpec {
  std::string_view name;  // "struct Viewport", "struct variant ServerToStreamer::SessionRequest"
  std::span<const FieldSpec> fields;
};

struct EnumSpec {
  std::string_view name;  // "enum Relation"
  std::span<const std::string_view> names;
};

struct VariantSpec {
  std::string_view name;               // the wire name, "session_request"
  const RecordSpec* record = nullptr;  // null for a variant without members
  std::string_view unit_name;          // "unit variant ViewerInput::RequestKeyframe"
};

struct TaggedSpec {
  std::string_view tag;   // "type", "kind", "state"
  std::string_view name;  // "internally tagged enum ServerToStreamer"
  std::span<const VariantSpec> variants;
  // Emplaces variant `index` into the value and returns the alternative's address.
  void* (*emplace)(void* value, size_t index) = nullptr;
  // The variant index of a value and its alternative's address (for writing).
  size_t (*index_of)(const void* value) = nullptr;
  const void* (*alternative)(const void* value) = nullptr;
};

// Sets `index` to the variant of `spec` named `name`; otherwise fails `source` with the
// unknown-variant text and returns false.
bool match_tag(Source& source, const TaggedSpec& spec, std::string_view name, size_t& index);

// ---- Readers ----

// Scalars by the member-type rules: integers within their width ("invalid value: integer `-1`,
// expected u64"), fractions refused for integers, f32 from any number, text only from strings,
// UUIDs from any standard text form ("UUID parsing failed: ..."), booleans only from true/false.
bool read_value(Source& s, bool& out);
bool read_value(Source& s, uint8_t& out);
bool read_value(Source& s, uint16_t& out);
bool read_value(Source& s, uint32_t& out);
bool read_value(Source& s, uint64_t& out);
bool read_value(Source& s, int32_t& out);
bool read_value(Source& s, int64_t& out);
bool read_value(Source& s, float& out);
bool read_value(Source& s, double& out);
bool read_value(Source& s, std::string& out);
bool read_value(Source& s, Uuid& out);

// A record (object or array form) into `out`, whose members hold their defaults on entry.
bool read_record(Source& s, const RecordSpec& spec, void* out);
// A tagged value (object with the tag anywhere, or array with the tag first) into `out`.
bool read_tagged(Source& s, const TaggedSpec& spec, void* out);
// A list: `append` adds one default element to the vector and returns it; `read_elem` reads it.
bool read_list(Source& s, void* vec, void* (*append)(void*), bool (*read_elem)(Source&, void*));
// An optional: `set` makes the value present (default) and returns it.
bool read_optional(Source& s, void* opt, void* (*set)(void*), bool (*read_elem)(Source&, void*));

// Reads a whole text with `read` into `out`; then only whitespace may follow.
std::optional<ReadError> read_text(std::string_view text, bool (*read)(Source&, void*), void* out);

// ---- Writers ----

void write_value(JsonWriter& w, bool value);
void write_value(JsonWriter& w, uint8_t value);
void write_value(JsonWriter& w, uint16_t value);
void write_value(JsonWriter& w, uint32_t value);
void write_value(JsonWriter& w, uint64_t value);
void write_value(JsonWriter& w, int32_t value);
void write_value(JsonWriter& w, int64_t value);
void write_value(JsonWriter& w, float value);
void write_value(JsonWriter& w, double value);
void write_value(JsonWriter& w, std::string_view value);
void write_value(JsonWriter& w, const std::string& value);
void write_value(JsonWriter& w, const Uuid& value);

// The record's members as one object, in declaration order, leaving out what `omit` says.
void write_record(JsonWriter& w, const RecordSpec& spec, const void* record);
// Writes the members into an object the caller has opened (after a tag, say).
void write_fields(JsonWriter& w, const RecordSpec& spec, const void* record);
// A tagged value: the tag first, then the variant's members.
void write_tagged(JsonWriter& w, const TaggedSpec& spec, const void* value);

}  // namespace kestrovan::protocol::json

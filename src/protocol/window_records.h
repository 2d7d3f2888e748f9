// The records of window choice: the user's WindowRule, the server's WindowHint, the anonymous
// WindowVote, and the WindowCandidate offered to the phone, with the Relation and VoteSource
// enumerations. Optional members are left out when none (never written as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"

namespace kestrovan::protocol {

// How the chosen window's program relates to the program the session started.
enum class Relation : uint8_t { Self, Child, SameFolder, Existing, Other };
// How a vote's window was chosen: picked by the user, or automatically.
enum class VoteSource : uint8_t { User, Auto };

std::string_view relation_name(Relation value);  // "self", "child", "same_folder", ...
std::string_view vote_source_name(VoteSource value);  // "user", "auto"

struct WindowRule {
  std::string app;
  std::string exe;
  std::string class_name;  // "class"
  Relation relation = Relation::Self;
  std::optional<std::string> signer;
  friend bool operator==(const WindowRule&, const WindowRule&) = default;
};

struct WindowHint {
  int64_t id = 0;
  std::string app;
  std::string exe;
  std::string class_name;  // "class"
  Relation relation = Relation::Self;
  std::optional<std::string> signer;
  std::optional<std::string> version_min;
  std::optional<std::string> version_max;
  friend bool operator==(const WindowHint&, const WindowHint&) = default;
};

// Written only.
struct WindowVote {
  std::string app;
  std::optional<std::string> app_path;
  std::string exe;
  std::optional<std::string> exe_path;
  std::optional<std::string> exe_sha256;
  std::optional<std::string> signer;
  std::optional<std::string> file_version;
  std::string class_name;  // "class"
  Relation relation = Relation::Self;
  VoteSource source = VoteSource::User;
  uint8_t candidates = 0;
  friend bool operator==(const WindowVote&, const WindowVote&) = default;
};

struct WindowCandidate {
  std::string id;
  std::string title;
  std::string exe;
  std::optional<std::string> icon;  // base64 PNG
  friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

bool read_value(json::Source& s, Relation& out);
void write_value(json::JsonWriter& w, Relation value);
void write_value(json::JsonWriter& w, VoteSource value);
bool read_value(json::Source& s, VoteSource& out);
bool read_value(json::Source& s, WindowRule& out);
void write_value(json::JsonWriter& w, const WindowRule& value);
bool read_value(json::Source& s, WindowHint& out);
void write_value(json::JsonWriter& w, const WindowHint& value);
bool read_value(json::Source& s, WindowVote& out);
void write_value(json::JsonWriter& w, const WindowVote& value);
bool read_value(json::Source& s, WindowCandidate& out);
void write_value(json::JsonWriter& w, const WindowCandidate& value);

// The "source" member of a vote: ",", the key, ":" and the value's name (comma placed by the writer).
void write_vote_source_entry(json::JsonWriter& w, std::string_view key, VoteSource value);

// Compact objects (messages) and the indented forms of managed.json (the writer's style decides).
void encode_window_rule(const WindowRule& rule, json::JsonWriter& w);
void encode_window_vote(const WindowVote& vote, json::JsonWriter& w);
void encode_window_candidate(const WindowCandidate& candidate, json::JsonWriter& w);
void encode_window_hint(const WindowHint& hint, json::JsonWriter& w);

// Readers straight from JSON text (positions in errors).
json::ReadResult<WindowRule> de_window_rule(std::string_view text);
json::ReadResult<WindowHint> de_window_hint(std::string_view text);
json::ReadResult<std::vector<WindowRule>> de_window_rule_list(std::string_view text);
json::ReadResult<std::vector<WindowHint>> de_window_hint_list(std::string_view text);

// Checks of the protocol library (nothing in the streamer calls them; the vote builder keeps its
// votes within them): plain texts within their lengths ("\" and "/" refused in app and exe),
// a 64-digit hex exe_sha256, a dotted file_version, at most 6 candidates.
bool window_rule_is_valid(const WindowRule& rule);
bool window_vote_is_valid(const WindowVote& vote);

}  // namespace kestrovan::protocol

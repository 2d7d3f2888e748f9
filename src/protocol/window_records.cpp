#include "protocol/window_records.h"

#include "protocol/json_map.h"
#include "protocol/text_checks.h"
#include "protocol/versions.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;

constexpr std::string_view kRelationNames[] = {"self", "child", "same_folder", "existing",
                                                "other"};
constexpr json::EnumSpec kRelation{"enum Relation", kRelationNames};
constexpr std::string_view kVoteSourceNames[] = {"user", "auto"};
constexpr json::EnumSpec kVoteSource{"enum VoteSource", kVoteSourceNames};

constexpr json::FieldSpec kRuleFields[] = {
    json::field<&WindowRule::app>("app"),
    json::field<&WindowRule::exe>("exe"),
    json::field<&WindowRule::class_name>("class"),
    json::field<&WindowRule::relation>("relation"),
    json::field<&WindowRule::signer, Omit::IfNone>("signer", Presence::Optional, true),
};
constexpr json::RecordSpec kRule{"struct WindowRule", kRuleFields};

constexpr json::FieldSpec kHintFields[] = {
    json::field<&WindowHint::id>("id"),
    json::field<&WindowHint::app>("app"),
    json::field<&WindowHint::exe>("exe"),
    json::field<&WindowHint::class_name>("class"),
    json::field<&WindowHint::relation>("relation"),
    json::field<&WindowHint::signer, Omit::IfNone>("signer", Presence::Optional, true),
    json::field<&WindowHint::version_min, Omit::IfNone>("version_min", Presence::Optional, true),
    json::field<&WindowHint::version_max, Omit::IfNone>("version_max", Presence::Optional, true),
};
constexpr json::RecordSpec kHint{"struct WindowHint", kHintFields};

constexpr json::FieldSpec kVoteFields[] = {
    json::field<&WindowVote::app>("app"),
    json::field<&WindowVote::app_path, Omit::IfNone>("app_path", Presence::Optional),
    json::field<&WindowVote::exe>("exe"),
    json::field<&WindowVote::exe_path, Omit::IfNone>("exe_path", Presence::Optional),
    json::field<&WindowVote::exe_sha256, Omit::IfNone>("exe_sha256", Presence::Optional),
    json::field<&WindowVote::signer, Omit::IfNone>("signer", Presence::Optional),
    json::field<&WindowVote::file_version, Omit::IfNone>("file_version", Presence::Optional),
    json::field<&WindowVote::class_name>("class"),
    json::field<&WindowVote::relation>("relation"),
    json::field<&WindowVote::source>("source"),
    json::field<&WindowVote::candidates>("candidates"),
};
constexpr json::RecordSpec kVote{"struct WindowVote", kVoteFields};

constexpr json::FieldSpec kCandidateFields[] = {
    json::field<&WindowCandidate::id>("id"),
    json::field<&WindowCandidate::title>("title"),
    json::field<&WindowCandidate::exe>("exe"),
    json::field<&WindowCandidate::icon, Omit::IfNone>("icon", Presence::Optional, true),
};
constexpr json::RecordSpec kCandidate{"struct WindowCandidate", kCandidateFields};

}  // namespace

std::string_view relation_name(Relation value) {
  return kRelationNames[static_cast<size_t>(value)];
}
std::string_view vote_source_name(VoteSource value) {
  return kVoteSourceNames[static_cast<size_t>(value)];
}

bool read_value(json::Source& s, Relation& out) { return json::read_enum(s, kRelation, out); }
void write_value(json::JsonWriter& w, Relation value) { json::write_enum(w, kRelation, value); }
bool read_value(json::Source& s, VoteSource& out) { return json::read_enum(s, kVoteSource, out); }
void write_value(json::JsonWriter& w, VoteSource value) { json::write_enum(w, kVoteSource, value); }

bool read_value(json::Source& s, WindowRule& out) { return json::read_record(s, kRule, &out); }
void write_value(json::JsonWriter& w, const WindowRule& v) { json::write_record(w, kRule, &v); }
bool read_value(json::Source& s, WindowHint& out) { return json::read_record(s, kHint, &out); }
void write_value(json::JsonWriter& w, const WindowHint& v) { json::write_record(w, kHint, &v); }
bool read_value(json::Source& s, WindowVote& out) { return json::read_record(s, kVote, &out); }
void write_value(json::JsonWriter& w, const WindowVote& v) { json::write_record(w, kVote, &v); }
bool read_value(json::Source& s, WindowCandidate& out) {
  return json::read_record(s, kCandidate, &out);
}
void write_value(json::JsonWriter& w, const WindowCandidate& v) {
  json::write_record(w, kCandidate, &v);
}

void write_vote_source_entry(json::JsonWriter& w, std::string_view key, VoteSource value) {
  w.key(key);
  write_value(w, value);
}

void encode_window_rule(const WindowRule& rule, json::JsonWriter& w) { write_value(w, rule); }
void encode_window_vote(const WindowVote& vote, json::JsonWriter& w) { write_value(w, vote); }
void encode_window_candidate(const WindowCandidate& c, json::JsonWriter& w) { write_value(w, c); }
void encode_window_hint(const WindowHint& hint, json::JsonWriter& w) { write_value(w, hint); }

bool window_rule_is_valid(const WindowRule& rule) {
  return plain_text_within(rule.app, 128, false) && plain_text_within(rule.exe, 128, false) &&
         plain_text_within(rule.class_name, 256, true) &&
         (!rule.signer || plain_text_within(*rule.signer, 128, true));
}

bool window_vote_is_valid(const WindowVote& vote) {
  auto optional_within = [](const std::optional<std::string>& text) {
    return !text || plain_text_within(*text, 128, true);
  };
  auto hex64 = [](const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
    return true;
  };
  return plain_text_within(vote.app, 128, false) && plain_text_within(vote.exe, 128, false) &&
         plain_text_within(vote.class_name, 256, true) && optional_within(vote.app_path) &&
         optional_within(vote.exe_path) && optional_within(vote.signer) &&
         (!vote.exe_sha256 || hex64(*vote.exe_sha256)) &&
         (!vote.file_version || is_dotted_version(*vote.file_version)) && vote.candidates <= 6;
}

json::ReadResult<WindowRule> de_window_rule(std::string_view text) {
  return json::read_text_as<WindowRule>(text);
}
json::ReadResult<WindowHint> de_window_hint(std::string_view text) {
  return json::read_text_as<WindowHint>(text);
}
json::ReadResult<std::vector<WindowRule>> de_window_rule_list(std::string_view text) {
  return json::read_text_as<std::vector<WindowRule>>(text);
}
json::ReadResult<std::vector<WindowHint>> de_window_hint_list(std::string_view text) {
  return json::read_text_as<std::vector<WindowHint>>(text);
}

}  // namespace kestrovan::protocol

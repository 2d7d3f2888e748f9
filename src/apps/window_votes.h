// The anonymous window vote: which program's window turned out to be an app's, as the user
// picked it, for the server to learn window hints from. Built on a thread of its own (hashing
// the program file is slow) and queued on the window-message queue when ready.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/hub_messages.h"
#include "protocol/window_records.h"

namespace kestrovan::apps {

// What window choice hands over of a pick.
struct VoteJob {
  std::string app_key;
  std::optional<std::string> start_path;  // the start's program path
  std::string exe;                        // the picked window's exe name
  std::string class_name;
  protocol::Relation relation = protocol::Relation::Other;
  std::optional<std::string> program_path;  // the picked window's program
  std::optional<std::string> signer;
  std::optional<std::string> file_version;
  uint8_t candidates = 0;
  std::vector<std::string> roots;  // program_roots()
};

// The vote: no user, session, title or path below the home folder goes into it.
protocol::WindowVote build_window_vote(const VoteJob& job,
                                       const std::optional<std::string>& sha256,
                                       const std::optional<std::string>& home);

// Hashes the program, builds the vote and queues it (`queue`: the window-message queue).
void build_window_vote_thread(const VoteJob& job,
                              const std::function<void(protocol::StreamerToServer)>& queue);

}  // namespace kestrovan::apps

#include "apps/window_votes.h"

#include "apps/path_texts.h"
#include "apps/program_facts.h"
#include "base/ascii.h"
#include "base/log.h"
#include "protocol/versions.h"
#include "state/path_text_helpers.h"

namespace kestrovan::apps {
namespace {

constexpr std::string_view kTarget = "kestrovan_streamer::window_choice";

}  // namespace

protocol::WindowVote build_window_vote(const VoteJob& job,
                                       const std::optional<std::string>& sha256,
                                       const std::optional<std::string>& home) {
  protocol::WindowVote vote;
  vote.app = job.app_key;
  if (job.start_path)
    vote.app_path = path_below_program_roots(*job.start_path, job.roots, home);
  std::string exe(file_name_of(job.exe));
  for (char& c : exe)
    c = ascii_lower(c);
  vote.exe = state::strip_control_chars(exe, 128);
  if (job.program_path)
    vote.exe_path = path_below_program_roots(*job.program_path, job.roots, home);
  vote.exe_sha256 = sha256;
  if (job.signer)
    vote.signer = state::strip_control_chars(*job.signer, 128);
  if (job.file_version && protocol::is_dotted_version(*job.file_version))
    vote.file_version = job.file_version;
  vote.class_name = state::strip_control_chars(job.class_name, 256);
  vote.relation = job.relation;
  vote.source = protocol::VoteSource::User;
  vote.candidates = job.candidates;
  return vote;
}

void build_window_vote_thread(const VoteJob& job,
                              const std::function<void(protocol::StreamerToServer)>& queue) {
  std::optional<std::string> sha256;
  if (job.program_path)
    sha256 = file_sha256_hex(std::filesystem::path(*job.program_path));
  auto vote = build_window_vote(job, sha256, user_home_dir());
  KLOG_INFO(kTarget, "an anonymous window vote queued for the server");
  queue(protocol::to_server::WindowVote{std::move(vote)});
}

}  // namespace kestrovan::apps

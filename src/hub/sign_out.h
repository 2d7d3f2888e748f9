// Signing the PC out of its account: asking the hub to take it off (DELETE api/streamers/self
// with the PC's token) and forgetting the pairing on the PC (the pairing file and the state that
// belongs to the account), with the audit event pc_signed_out. Both block; call them from an
// ordinary thread, never from inside an asynchronous task.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::hub {

struct SignOutOutcome {
  enum class Kind { Removed, Unknown, Failed } kind = Kind::Failed;
  std::string error;  // for Failed
};

// `why` ("sign_out") goes into the query; a character outside the URL's unreserved set is
// percent-encoded so that it cannot change the request.
SignOutOutcome sign_out_remote(std::string_view server,
                               const std::string& token,
                               std::string_view why);

// Removes pairing-now.json, managed.json, direct/pin_phones.json, direct/pin_attempts.json and
// the pairing file, in that order (missing ones are skipped), appends the audit event when the
// "direct" folder exists, and gives the number of files removed. Throws Error "removing <path>"
// on the first file that cannot be removed (nothing after it is touched, no audit event).
int sign_out_local(const std::filesystem::path& streamer_json, std::string_view how);

}  // namespace kestrovan::hub

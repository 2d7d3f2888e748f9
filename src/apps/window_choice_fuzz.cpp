// The phone's `window_chosen` answer as the hub relays it, and the picked window's texts as the
// vote builder takes them. Nothing may crash; no answer may reach a choice nobody asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/window_choice.h"
#include "apps/window_votes.h"
#include "protocol/hub_messages.h"

using namespace kestrovan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static apps::WindowChoice choice(apps::WindowChoiceSinks{});
  const std::string message =
      R"({"type":"signal","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":)" +
      std::string(text) + "}";
  if (auto read = protocol::de_server_to_streamer(message)) {
    if (const auto* signal = std::get_if<protocol::to_streamer::Signal>(&*read)) {
      if (const auto* chosen =
              std::get_if<protocol::signal_payload::WindowChosen>(&signal->payload))
        if (choice.deliver_window_chosen(signal->session_id, chosen->id))
          std::abort();
    }
  }
  // The vote builder over arbitrary texts cut into its fields.
  auto part = [&](size_t i) {
    const size_t n = text.size() / 6;
    return std::string(text.substr(std::min(i * n, text.size()), n));
  };
  apps::VoteJob job;
  job.app_key = part(0);
  job.start_path = part(1);
  job.exe = part(2);
  job.class_name = part(3);
  job.program_path = part(4);
  job.signer = part(5);
  job.file_version = part(5);
  job.roots = {part(1).substr(0, part(1).size() / 2)};
  (void)apps::build_window_vote(job, std::nullopt, part(4).substr(0, 3));
  return 0;
}

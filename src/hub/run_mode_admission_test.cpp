// The run mode's owners with no admission gate: a session request is refused when no viewer
// sessions are built or the PC has a PIN they cannot check (a PIN store that does not read
// counts as one); else it is accepted and handed to the sessions.
#include <fstream>

#include <gtest/gtest.h>

#include "hub/hub_shared.h"
#include "hub/run_mode.h"
#include "hub/testing/recording_admission.h"
#include "platform/sim/testing/testing.h"
#include "protocol/uuid.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;

protocol::to_streamer::SessionRequest admission_request() {
  protocol::to_streamer::SessionRequest r;
  r.session_id = protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5f0001").value();
  r.viewer = "v1";
  r.app = 1;
  return r;
}

std::vector<std::string> encoded(OutboxQueue& queue) {
  std::vector<std::string> out;
  for (const auto& m : queue.take_all())
    out.push_back(protocol::encode_streamer_to_server(m));
  return out;
}

TEST(RunModeAdmission, RefusesWithoutSessionsOrAnUncheckablePinElseAcceptsAndStarts) {
  platform::sim::TestMachine machine;
  const fs::path direct = machine.root() / "direct";
  fs::create_directories(direct);
  const std::string id = admission_request().session_id.to_string();
  const std::string accept = R"({"type":"session_accept","session_id":")" + id + R"("})";
  const auto reject = [&](const std::string& reason) {
    return R"({"type":"session_reject","session_id":")" + id + R"(","reason":")" + reason + R"("})";
  };
  struct Case {
    const char* name;
    bool sessions;
    const char* pin_json;  // none: no PIN set
    std::vector<std::string> sent;
    size_t started;
  };
  const Case cases[] = {
      {"no sessions", false, nullptr, {reject("not available")}, 0},
      {"no PIN", true, nullptr, {accept}, 1},
      {"unreadable PIN store", true, "{ not json", {reject("pin required")}, 0},
  };
  for (const auto& c : cases) {
    fs::remove(direct / "pin.json");
    if (c.pin_json)
      std::ofstream(direct / "pin.json") << c.pin_json;
    auto sessions = std::make_shared<testing::RecordingAdmission>();
    RunModeApps apps;
    if (c.sessions)
      apps.sessions.admission = sessions;
    auto owners = run_mode_owners({}, std::move(apps), direct);
    auto queue = std::make_shared<OutboxQueue>();
    owners->admit_session_with_pin(OutboxSender(queue), admission_request());
    EXPECT_EQ(encoded(*queue), c.sent) << c.name;
    const auto started = sessions->admitted();
    ASSERT_EQ(started.size(), c.started) << c.name;
    if (!started.empty()) {
      // The session answers on the same connection's outbox.
      EXPECT_EQ(started[0].request.session_id.to_string(), id);
      EXPECT_TRUE(started[0].outbox.send(
          protocol::to_server::EndSession{started[0].request.session_id, "x"}));
      EXPECT_EQ(queue->take_all().size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrovan::hub

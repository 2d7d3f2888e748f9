// What the server link shows on the process-wide status board. The run mode hands the link an
// implementation that writes to the real board; tests record the calls.
#pragma once

#include <optional>
#include <string>

namespace kestrovan::hub {

// Why the link is refused, for the tray's help topic.
enum class LinkRefusal { Refused, CertificateProblem };

class HubStatus {
 public:
  virtual ~HubStatus() = default;
  // The label (already in the current UI language); the detail is cleared.
  virtual void set_label(const std::string& label) = 0;
  virtual void set_link_up(bool up) = 0;
  virtual void set_refused(LinkRefusal refusal) = 0;
  virtual void set_account(const std::optional<std::string>& owner, bool suspended) = 0;
  // Whether the board shows the account as suspended now.
  virtual bool account_suspended() const = 0;
  // Whether a change listener (the tray) is registered.
  virtual bool has_listener() const = 0;
};

}  // namespace kestrovan::hub

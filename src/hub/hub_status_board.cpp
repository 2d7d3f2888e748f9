#include "hub/hub_status_board.h"

#include "hub/status_board.h"

namespace kestrovan::hub {
namespace {

class BoardHubStatus final : public HubStatus {
 public:
  void set_label(const std::string& label) override { status_set_label(label, std::nullopt); }
  void set_link_up(bool up) override { status_set_link_up(up); }
  void set_refused(LinkRefusal refusal) override {
    status_set_refused(refusal == LinkRefusal::CertificateProblem ? ServerProblem::Certificate
                                                                  : ServerProblem::Refused);
  }
  void set_account(const std::optional<std::string>& owner, bool suspended) override {
    status_set_account(owner, suspended);
  }
  bool account_suspended() const override { return status_account().suspended; }
  bool has_listener() const override { return status_board().has_listener(); }
};

}  // namespace

std::shared_ptr<HubStatus> make_board_hub_status() {
  return std::make_shared<BoardHubStatus>();
}

}  // namespace kestrovan::hub

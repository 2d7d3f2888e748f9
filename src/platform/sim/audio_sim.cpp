#include "platform/sim/audio_sim.h"

#include <atomic>

#include <fmt/format.h>

#include "platform/services.h"
#include "platform/sim/audio_sim_files.h"
#include "platform/sim/audio_sim_stream.h"

namespace kestrovan::platform::sim {
namespace {

// A per-process activation completes on the audio service's worker this long after it was asked.
constexpr auto kActivationDelay = std::chrono::milliseconds(10);

Err<SysError> hr(int32_t code, std::string text) {
  return sys_error(code, fmt::format("{} (0x{:08X})", text, static_cast<uint32_t>(code)));
}

class SimEvent final : public AudioEvent {
 public:
  bool wait_until(SteadyTime deadline) override {
    // Streams signal while the caller polls them, so a wait only has to pass the time.
    if (!signalled_.exchange(false))
      platform::clock().sleep_until(deadline);
    return signalled_.exchange(false);
  }
  void signal() { signalled_ = true; }

 private:
  std::atomic<bool> signalled_{false};
};

class SimActivation final : public LoopbackActivation {
 public:
  SimActivation(SimAudioFiles& files, LoopbackTarget target, std::optional<SimAudioFault> fault)
      : files_(files), target_(target), fault_(std::move(fault)) {
    complete_at_ = platform::clock().steady_now() + kActivationDelay;
    if (fault_ && fault_->hang_ms) {
      if (*fault_->hang_ms < 0) {
        never_ = true;
      } else {
        complete_at_ += std::chrono::milliseconds(*fault_->hang_ms);
      }
    }
  }

  bool wait_until(SteadyTime deadline) override {
    Clock& clock = platform::clock();
    if (!never_ && clock.steady_now() >= complete_at_)
      return true;
    clock.sleep_until(never_ ? deadline : std::min(deadline, complete_at_));
    return !never_ && clock.steady_now() >= complete_at_;
  }

  Outcome<LoopbackActivationResult> result() override {
    if (never_ || platform::clock().steady_now() < complete_at_) {
      return hr(static_cast<int32_t>(0x8000000E), "the activation has not completed");
    }
    if (auto f = files_.take_fault("audio.activation_result", {}); f && f->error) {
      return hr(*f->error, "simulated failure reading the activation result");
    }
    LoopbackActivationResult r;
    if (fault_ && fault_->result) {
      r.activate_result = *fault_->result;
      return r;
    }
    if (fault_ && fault_->interface_kind) {
      r.kind =
          *fault_->interface_kind == "other" ? ActivatedInterface::Other : ActivatedInterface::None;
      return r;
    }
    auto state = std::make_shared<SimStreamState>(files_);
    state->process_target = target_;
    r.kind = ActivatedInterface::AudioClient;
    r.client = make_sim_client(std::move(state));
    return r;
  }

 private:
  SimAudioFiles& files_;
  LoopbackTarget target_;
  std::optional<SimAudioFault> fault_;
  SteadyTime complete_at_;
  bool never_ = false;
};

class SimAudio final : public Audio {
 public:
  explicit SimAudio(std::filesystem::path root) : files_(std::move(root)) {}

  Outcome<std::unique_ptr<LoopbackActivation>> activate_process_loopback(
      uint32_t pid,
      bool include_tree) override {
    auto fault = files_.take_fault("audio.activate", {{"pid", std::to_string(pid)}});
    if (fault && fault->error)
      return hr(*fault->error, "simulated activation failure");
    LoopbackTarget target{.whole_machine = false, .pid = pid, .include_tree = include_tree};
    return std::unique_ptr<LoopbackActivation>(
        std::make_unique<SimActivation>(files_, target, std::move(fault)));
  }

  Outcome<AudioEndpoint> default_render_endpoint() override {
    if (auto f = files_.take_fault("audio.enum", {}); f && f->error) {
      return hr(*f->error, "simulated enumeration failure");
    }
    SimEndpoints eps = files_.endpoints();
    const SimEndpoint* ep = eps.find(eps.default_id);
    if (!ep || !ep->active)
      return hr(audio_hr::kNotFound, "no render endpoint");
    return AudioEndpoint{ep->id, ep->name};
  }

  Outcome<std::vector<AudioEndpoint>> render_endpoints() override {
    if (auto f = files_.take_fault("audio.enum", {}); f && f->error) {
      return hr(*f->error, "simulated enumeration failure");
    }
    std::vector<AudioEndpoint> out;
    const SimEndpoints eps = files_.endpoints();
    for (const SimEndpoint& ep : eps.endpoints) {
      if (ep.active)
        out.push_back({ep.id, ep.name});
    }
    return out;
  }

  Outcome<std::unique_ptr<AudioClient>> activate(const AudioEndpoint& endpoint) override {
    if (auto f = files_.take_fault("audio.client", {{"endpoint", endpoint.id}}); f && f->error) {
      return hr(*f->error, "simulated client activation failure");
    }
    SimEndpoints eps = files_.endpoints();
    const SimEndpoint* ep = eps.find(endpoint.id);
    if (!ep || !ep->active) {
      return hr(audio_hr::kDeviceInvalidated, "the audio device was removed or reconfigured");
    }
    auto state = std::make_shared<SimStreamState>(files_);
    state->endpoint_id = ep->id;
    state->generation = ep->generation;
    return make_sim_client(std::move(state));
  }

  Outcome<std::unique_ptr<AudioEvent>> create_event() override {
    return std::unique_ptr<AudioEvent>(std::make_unique<SimEvent>());
  }

 private:
  SimAudioFiles files_;
};

}  // namespace

void signal_sim_event(AudioEvent& event) {
  if (auto* sim = dynamic_cast<SimEvent*>(&event))
    sim->signal();
}

std::unique_ptr<Audio> make_sim_audio(std::filesystem::path root) {
  return std::make_unique<SimAudio>(std::move(root));
}

}  // namespace kestrovan::platform::sim

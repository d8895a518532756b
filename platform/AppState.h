#pragma once
// The application's foreground/background state, one per device. The host (or a test) sets it;
// the platform layer reads it (the radio leaves the local name out of advertisements in the
// background). Any thread.

#include <atomic>

#include "platform/DeviceContext.h"

namespace tw::platform {

enum class ApplicationState : int { Active = 0, Inactive = 1, Background = 2 };

class AppState {
 public:
  static AppState& forDevice(DeviceContext& device) { return device.state<AppState>(); }
  static AppState& current() { return forDevice(DeviceContext::current()); }

  ApplicationState applicationState() const { return state_.load(std::memory_order_acquire); }
  void setApplicationState(ApplicationState state) { state_.store(state, std::memory_order_release); }
  bool isActive() const { return applicationState() == ApplicationState::Active; }
  bool isInBackground() const { return applicationState() == ApplicationState::Background; }

 private:
  std::atomic<ApplicationState> state_{ApplicationState::Active};
};

}  // namespace tw::platform

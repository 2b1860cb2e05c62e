// The IEC 101 slave: one channel per configured serial port (Start_101_slave, the last step of
// the service start-up), all serving the same points built from the tag table; the value hook
// Set_101_value through which the change fan-out keeps the points of every running channel
// current; and Stop_101_slave, which ends and joins every channel thread.
#pragma once
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/consumers.h"
#include "iec101/slave_channel.h"

namespace tamrel::host {
struct Facades;
}

namespace tamrel::iec101 {

class Iec101Slave final : public IIec101Slave {
 public:
  Iec101Slave() = default;
  ~Iec101Slave() override;
  Iec101Slave(const Iec101Slave&) = delete;
  Iec101Slave& operator=(const Iec101Slave&) = delete;

  // Builds and starts every configured channel and installs the value hook. Called once.
  void Start_101_slave();
  // Ends and joins every channel thread and takes the hook out; safe whether the start ran,
  // failed half-way or never ran.
  void Stop_101_slave();

  void Set_101_value(int kind, int reg, int n, int point_index, int state, double value,
                     TDateTime time, int quality) override;

  bool Slave101Started() const { return started_.load(std::memory_order_acquire); }
  int ChannelCount() const;
  // Channel j (1..N) has its port open and its loop running.
  bool ChannelRunning(int j) const;

 private:
  mutable std::shared_mutex mu_;  // the channel list: start and stop against the hook
  std::vector<std::unique_ptr<Tiec101_slave_thread>> iec101_slave_threads;
  std::atomic<bool> started_{false};
};

}  // namespace tamrel::iec101

namespace tamrel {
// Plugs the IEC 101 slave's facade into the service host.
void PlugIec101Facade(host::Facades& facades);
}  // namespace tamrel

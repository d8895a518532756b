// The production link managers behind the operators' port.

#include "ble/BLEAutomaticManager.h"
#include "ble/BLEMessageOperator.h"
#include "ble/BLEOnDemandManager.h"

namespace tw::ble {

namespace {

template <class Manager, class Protocol>
class ManagerPort final : public BLELinkManagerPort {
 public:
  explicit ManagerPort(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  void setServiceUUID(const Uuid& uuid) override { m_->setServiceUUID(uuid); }
  void setCharacteristicUUID(const Uuid& uuid) override { m_->setCharacteristicUUID(uuid); }
  void setDeviceUUID(const std::string& uuid) override { m_->setDeviceUUID(uuid); }
  void setDelegate(const std::shared_ptr<BLEManagerDelegate>& d) override {
    m_->setDelegate(std::dynamic_pointer_cast<Protocol>(d));
  }
  bool startService() override { return m_->startService(); }
  void stopService() override { m_->stopService(); }
  void sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID) override {
    m_->sendDictionary(dictionary, peer, std::move(transID));
  }
  void sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                BLETransactionID transID) override {
    m_->sendData(data, dictionary, peer, std::move(transID));
  }
  void sendEncoded(const EncodedTransfer& parts, const std::optional<Bytes>&, const Map&, const BLEPeerPtr& peer,
                   BLETransactionID transID) override {
    m_->sendEncoded(parts, peer, std::move(transID));
  }
  void connectToPeerWithUUID(const std::string& uuid) override {
    if constexpr (requires { m_->connectToPeerWithUUID(uuid); }) m_->connectToPeerWithUUID(uuid);
  }
  void disconnectFromPeerWithUUID(const std::string& uuid) override {
    if constexpr (requires { m_->disconnectFromPeerWithUUID(uuid); }) m_->disconnectFromPeerWithUUID(uuid);
  }
  std::recursive_mutex& recordLock() override { return m_->lock(); }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

// Returns a maker, not a manager: each call of it creates a new manager on the given parent queue.
BLELinkManagerFactory automaticLinkManagerFactory() {
  return [](const platform::QueuePtr& parent) -> std::shared_ptr<BLELinkManagerPort> {
    return std::make_shared<ManagerPort<BLEAutomaticManager, BLEAutomaticManagerDelegate>>(
        BLEAutomaticManager::create(parent));
  };
}

BLELinkManagerFactory onDemandLinkManagerFactory() {
  return [](const platform::QueuePtr& parent) -> std::shared_ptr<BLELinkManagerPort> {
    return std::make_shared<ManagerPort<BLEOnDemandManager, BLEOnDemandManagerDelegate>>(
        BLEOnDemandManager::create(parent));
  };
}

}  // namespace tw::ble

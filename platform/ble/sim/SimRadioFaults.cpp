// Faults a test injects: connects that fail or stay pending, lost links, failed or lost requests
// and answers, ended subscriptions, and the links' latency, write length and notify queue.

#include "platform/ble/sim/SimRadioInternal.h"



namespace tw::platform::ble::sim {

// ---- applied to requests -----------------------------------------------------------------------

void Medium::applyRequestFaults(const PairKey& key, Request& r) {
  // Marks the request according to the faults set for this central and peripheral, using up one
  // count per fault applied. The length check comes first, so a write that is too long does not
  // consume a failure or a lost answer meant for a later one.
  if (r.kind == Request::Kind::Write) {
    auto mw = maxWrite.find(key);
    std::size_t limit = mw == maxWrite.end() ? config.maximumWriteLength : mw->second;
    // A value of exactly the limit passes: with the default of 512, 512 bytes go through and 513
    // fail.
    if (r.value.size() > limit) r.failLocally = AttResult::InvalidAttributeValueLength;
    // The entry holds the remaining count and the result. With a count of 2, two writes fail, the
    // entry is erased when it reaches zero, and the third write goes through.
    if (auto f = failWrites.find(key); !r.failLocally && f != failWrites.end() && f->second.first > 0) {
      r.failLocally = f->second.second;
      if (--f->second.first == 0) failWrites.erase(f);
    }
    // A write failed above never reaches the remote, so it has no answer to lose. With one failure
    // and one lost answer set, the first write fails and the second arrives but loses its answer.
    if (auto l = loseAnswers.find(key); !r.failLocally && l != loseAnswers.end() && l->second > 0) {
      r.loseAnswer = true;
      if (--l->second == 0) loseAnswers.erase(l);
    }
  }
  if (r.kind == Request::Kind::Read) {
    // The two read faults are independent: one read can both carry an offset and lose its answer,
    // using a count of each.
    if (auto l = loseReadAnswers.find(key); l != loseReadAnswers.end() && l->second > 0) {
      r.loseAnswer = true;
      if (--l->second == 0) loseReadAnswers.erase(l);
    }
    if (auto o = readOffsets.find(key); o != readOffsets.end() && o->second.first > 0) {
      r.offset = o->second.second;
      if (--o->second.first == 0) readOffsets.erase(o);
    }
  }
}

std::optional<AttResult> Medium::takeDiscoveryFault(const Link& link, const Request& r) {
  if (r.kind != Request::Kind::DiscoverServices && r.kind != Request::Kind::DiscoverCharacteristics) return std::nullopt;
  // These step numbers are part of the key and must match the ones failNextDiscoveries stores, or
  // the fault is never found.
  const int step = r.kind == Request::Kind::DiscoverServices ? 0 : 1;
  auto f = discoveryFaults.find({PairKey{link.centralDevice, link.peripheralDevice}, step});
  if (f == discoveryFaults.end() || f->second.first <= 0) return std::nullopt;
  // Copied before the entry may be erased, which would leave `f` invalid.
  const AttResult result = f->second.second;
  if (--f->second.first == 0) discoveryFaults.erase(f);
  return result;
}

// ---- set by tests ------------------------------------------------------------------------------

void SimRadio::setConnectFault(DeviceContext& central, DeviceContext& peripheral, ConnectFault fault) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (fault == ConnectFault::None)
      medium_->connectFaults.erase(PairKey{c.index, p.index});
    else
      medium_->connectFaults[PairKey{c.index, p.index}] = fault;
    // Connects held back by StayPending would otherwise go on waiting after the fault is cleared
    // or changed. The fault is stored first so that the retry meets the new setting.
    medium_->retryPending(p.index);
  });
}

void SimRadio::dropLinks(DeviceContext& a, DeviceContext& b) {
  // Ends the links as setInRange does for devices going out of range, but leaves the range alone,
  // so the two can connect again.
  withPair(*medium_, a, b, [&](DeviceRec& da, DeviceRec& db) {
    for (const auto& link : medium_->linksBetween(da.index, db.index))
      if (link->state == Link::State::Connected) medium_->endLink(link, Medium::End::Lost);
  });
}

void SimRadio::failNextWrites(DeviceContext& central, DeviceContext& peripheral, int count, AttResult result) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    // A new count replaces what was left of an earlier one rather than adding to it, and zero or
    // less clears the fault. The other counted faults below follow the same rule.
    if (count <= 0)
      medium_->failWrites.erase(PairKey{c.index, p.index});
    else
      medium_->failWrites[PairKey{c.index, p.index}] = {count, result};
  });
}

void SimRadio::loseNextWriteAnswers(DeviceContext& central, DeviceContext& peripheral, int count) {
  // The key is ordered, central first: writes in the opposite direction, with the roles swapped,
  // keep their answers.
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->loseAnswers.erase(PairKey{c.index, p.index});
    else
      medium_->loseAnswers[PairKey{c.index, p.index}] = count;
  });
}

void SimRadio::loseNextReadAnswers(DeviceContext& central, DeviceContext& peripheral, int count) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->loseReadAnswers.erase(PairKey{c.index, p.index});
    else
      medium_->loseReadAnswers[PairKey{c.index, p.index}] = count;
  });
}

void SimRadio::readNextWithOffset(DeviceContext& central, DeviceContext& peripheral, std::size_t offset, int count) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    // The count comes first in the pair and the offset second, the order in which
    // applyRequestFaults reads them.
    if (count <= 0)
      medium_->readOffsets.erase(PairKey{c.index, p.index});
    else
      medium_->readOffsets[PairKey{c.index, p.index}] = {count, offset};
  });
}

void SimRadio::failNextDiscoveries(DeviceContext& central, DeviceContext& peripheral, DiscoveryStep step, int count,
                                   AttResult result) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    const auto key = std::pair{PairKey{c.index, p.index}, step == DiscoveryStep::Services ? 0 : 1};
    if (count <= 0)
      medium_->discoveryFaults.erase(key);
    else
      medium_->discoveryFaults[key] = {count, result};
  });
}

void SimRadio::stopNotifications(DeviceContext& peripheral, DeviceContext& central) {
  // The peripheral comes first here, unlike in the other directed faults, where the central does.
  withPair(*medium_, peripheral, central, [&](DeviceRec& p, DeviceRec& c) { medium_->stopNotifications(p, c); });
}

void SimRadio::setLinkLatency(DeviceContext& a, DeviceContext& b, Duration latency) {
  // The key ignores the order of the devices, so calls with (a, b) and (b, a) set the same entry
  // and the later one wins.
  withPair(*medium_, a, b,
           [&](DeviceRec& da, DeviceRec& db) { medium_->latency[unordered(da.index, db.index)] = latency; });
}

void SimRadio::setLatencyJitter(Duration jitter) {
  std::lock_guard lock(medium_->mutex);
  medium_->latencyJitter = jitter;
}

void SimRadio::setNotifyQueueCapacity(DeviceContext& device, std::size_t capacity) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    d.notifyCapacity = capacity;
    // A larger capacity may make room for managers whose updateValue was refused, and they wait
    // for a callback to try again. The new capacity has to be stored before this check.
    medium_->notifyReady(d);
  });
}

void SimRadio::setMaximumWriteLength(DeviceContext& central, DeviceContext& peripheral, std::size_t length) {
  // Looked up for each write in applyRequestFaults, in place of the configured length. A length of
  // 0 is a limit like any other: a write of one byte fails, an empty one passes.
  withPair(*medium_, central, peripheral,
           [&](DeviceRec& c, DeviceRec& p) { medium_->maxWrite[PairKey{c.index, p.index}] = length; });
}

}  // namespace tw::platform::ble::sim

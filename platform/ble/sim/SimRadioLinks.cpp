// Links and what they carry: connects, ends, attribute requests and their answers, notifications
// and services that go away.

#include "platform/ble/sim/SimRadioInternal.h"



namespace tw::platform::ble::sim {

// The callback that ends one request, on the central's main queue (called outside the lock).
void callPeripheralDelegate(PeripheralDelegate* d, Peripheral& p, const std::shared_ptr<Request>& r,
                            const std::optional<BleError>& error) {
  // Every request ends in exactly one of these calls, whether it worked or failed. A read brings
  // no value along: it has been stored in the characteristic under the lock before this runs, so
  // the delegate fetches it from there.
  switch (r->kind) {
    case Request::Kind::DiscoverServices: d->didDiscoverServices(p, error); break;
    case Request::Kind::DiscoverCharacteristics: d->didDiscoverCharacteristicsForService(p, r->service, error); break;
    case Request::Kind::SetNotify: d->didUpdateNotificationStateForCharacteristic(p, r->characteristic, error); break;
    case Request::Kind::Read: d->didUpdateValueForCharacteristic(p, r->characteristic, error); break;
    case Request::Kind::Write: d->didWriteValueForCharacteristic(p, r->characteristic, error); break;
  }
}

// Posts the end of a request that never went out (no link, bad handle, too long).
void failAtOnce(Medium& m, const std::shared_ptr<SimPeripheral>& p, DeviceRec& d, const std::shared_ptr<Request>& r,
                BleError error) {
  // Even an immediate failure goes through the main queue, so the delegate is not called from
  // inside the call that made the request. It does not wait for requests already on the link, so
  // it can be heard before their answers.
  m.deliver(d, Duration::zero(), [p, r, error]() -> Task {
    auto c = p->owner_.lock();
    // Checked at delivery, not when posted: the manager may have gone, or the delegate changed, in
    // between.
    if (!c || !c->alive || !p->delegate_) return {};
    return [del = p->delegate_, p, r, error] { callPeripheralDelegate(del, *p, r, error); };
  });
}

// Checks run from the link to the handle to the property, and the first that fails decides the
// error. If the medium or the owning manager is gone, the request ends without a callback. The
// medium's lock is held throughout, as applyRequestFaults() and enqueue() need.
void SimPeripheral::submit(std::shared_ptr<Request> r) {
  auto m = medium_.lock();
  if (!m) return;
  std::lock_guard lock(m->mutex);
  auto c = owner_.lock();
  if (!c || !c->alive || !c->device) return;
  DeviceRec& d = *c->device;
  // The failure callback captures this reference, which keeps the peripheral alive until the
  // delegate has been called.
  auto self = std::static_pointer_cast<SimPeripheral>(shared_from_this());
  if (!link_ || link_->state != Link::State::Connected) {
    failAtOnce(*m, self, d, r, makeLinkError(LinkError::NotConnected));
    return;
  }
  // A handle from another link, or one the remote took away.
  bool badHandle = false;
  if (r->kind == Request::Kind::DiscoverCharacteristics) {
    // A service of another implementation became null in the cast, and ownsService() answers false
    // for null as well as for a service this peripheral does not list, so `valid_` is read on a
    // real object only.
    badHandle = !ownsService(r->service) || !r->service->valid_;
  } else if (r->kind != Request::Kind::DiscoverServices) {
    // The characteristic holds its service weakly. A null characteristic and one whose service has
    // been released both give a null `s`, which counts as a bad handle.
    auto s = r->characteristic ? r->characteristic->service_.lock() : nullptr;
    badHandle = !ownsService(s) || !s->valid_;
  }
  if (badHandle) {
    failAtOnce(*m, self, d, r, makeLinkError(LinkError::InvalidHandle));
    return;
  }
  // Must follow the handle check, which has ruled out a null characteristic. Turning notifications
  // off needs the property as much as turning them on.
  if (r->kind == Request::Kind::SetNotify &&
      !(r->characteristic->properties_ & (property::kNotify | property::kIndicate))) {
    failAtOnce(*m, self, d, r, makeAttError(AttResult::RequestNotSupported));
    return;
  }
  // Faults are settled at submission, not when the request leaves the queue, so one set later does
  // not touch requests already waiting.
  m->applyRequestFaults(PairKey{d.index, remoteDevice_}, *r);
  m->enqueue(link_, std::move(r));
}

// ---- medium: links -----------------------------------------------------------------------------

namespace {
bool linkOrder(const std::shared_ptr<Link>& x, const std::shared_ptr<Link>& y) {
  // Compares device first, then manager, then link: a link with id 9 from device 2 sorts before
  // one with id 4 from device 3. These three fields must not change while the link is in the
  // index.
  return std::tie(x->centralDevice, x->centralCore, x->id) < std::tie(y->centralDevice, y->centralCore, y->id);
}
}  // namespace

// The central's own list keeps the order of creation, while the index entry is kept sorted by
// inserting at the upper bound. Code that walks the index relies on that order for repeatable
// runs.
void Medium::addLink(CentralCore& c, const std::shared_ptr<Link>& link) {
  c.links.push_back(link);
  auto& to = linksToDevice[link->peripheralDevice];
  to.insert(std::upper_bound(to.begin(), to.end(), link, linkOrder), link);
}

void Medium::removeLink(const std::shared_ptr<CentralCore>& c, const std::shared_ptr<Link>& link) {
  // The central may be gone already, since a link refers to it weakly. The index must be cleaned
  // all the same, or it would keep the closed link alive.
  if (c) {
    auto& v = c->links;
    v.erase(std::remove(v.begin(), v.end(), link), v.end());
  }
  auto it = linksToDevice.find(link->peripheralDevice);
  if (it == linksToDevice.end()) return;
  auto& to = it->second;
  to.erase(std::remove(to.begin(), to.end(), link), to.end());
  // Dropping the emptied entry keeps the rule that a device has an entry only while some link
  // leads to it.
  if (to.empty()) linksToDevice.erase(it);
}

// Answers a copy, so a caller may end links, which edits the index, while it walks the result. The
// copied pointers also keep those links alive during the walk.
std::vector<std::shared_ptr<Link>> Medium::linksTo(std::uint64_t peripheralDevice) {
  auto it = linksToDevice.find(peripheralDevice);
  return it == linksToDevice.end() ? std::vector<std::shared_ptr<Link>>{} : it->second;
}

std::vector<std::shared_ptr<Link>> Medium::linksBetween(std::uint64_t a, std::uint64_t b) {
  // Central device a's links come first when a is the older device.
  if (a > b) std::swap(a, b);
  std::vector<std::shared_ptr<Link>> out;
  forEachLinkTo(b, [&](const std::shared_ptr<Link>& l) {
    if (l->centralDevice == a) out.push_back(l);
  });
  forEachLinkTo(a, [&](const std::shared_ptr<Link>& l) {
    if (l->centralDevice == b) out.push_back(l);
  });
  return out;
}

// Tells whether a connect could succeed at this moment. It is asked twice for one connect, when
// the completion is scheduled and when it falls due, because range, power or advertising can
// change during the delay.
bool Medium::connectable(const Link& link) const {
  const DeviceRec* central = byIndex(link.centralDevice);
  const DeviceRec* remote = byIndex(link.peripheralDevice);
  if (!central || !remote || !usable(*remote) || !inRange(*central, *remote)) return false;
  // A peripheral object stands for one epoch of the remote. Once the epoch has moved on, the
  // device goes by a new identifier, and a link made for the old one can no longer complete.
  if (remote->epoch != link.peripheral->remoteEpoch_) return false;
  if (remote->rawAdvertisement && remote->rawAdvertisement->connectable) return true;
  for (const auto& p : remote->peripherals)
    if (p->alive && p->advertising) return true;
  return false;
}

// For use after a change that may have made the device connectable. Links that still cannot
// connect simply stay pending.
void Medium::retryPending(std::uint64_t peripheralDevice) {
  for (const auto& link : linksTo(peripheralDevice))
    if (link->state == Link::State::Pending) tryComplete(link);
}

// Schedules the end of a pending connect if it can be decided now, and otherwise leaves the link
// pending without a timeout. Calling it again is harmless: `completionScheduled` keeps a second
// completion from being posted.
void Medium::tryComplete(const std::shared_ptr<Link>& link) {
  if (link->state != Link::State::Pending || link->completionScheduled) return;
  DeviceRec* central = byIndex(link->centralDevice);
  if (!central) return;
  auto fault = connectFaults.find(PairKey{link->centralDevice, link->peripheralDevice});
  ConnectFault f = fault == connectFaults.end() ? ConnectFault::None : fault->second;
  if (f == ConnectFault::StayPending) return;
  // An injected failure skips this check, so it is reported even when the remote is out of range
  // or not advertising.
  if (f == ConnectFault::None && !connectable(*link)) return;
  link->completionScheduled = true;
  deliver(*central, config.connectDelay, [this, link, fail = f == ConnectFault::Fail]() -> Task {
    // Cleared before any return, since a link that stays pending could otherwise never be
    // scheduled again.
    link->completionScheduled = false;
    auto c = link->central.lock();
    // The link may have been cancelled, or its manager destroyed, during the connect delay.
    // Whoever ended it has done the reporting.
    if (link->state != Link::State::Pending || !c || !c->alive) return {};
    DeviceRec& at = *c->device;
    if (fail) {
      trace(at, TraceKind::ConnectFailed, at.name, nameOf(link->peripheralDevice));
      link->state = Link::State::Closed;
      finishDisconnect(*link);
      removeLink(c, link);
    } else {
      if (!connectable(*link)) return {};  // stays pending; a later change retries
      DeviceRec* remote = byIndex(link->peripheralDevice);
      link->state = Link::State::Connected;
      // The identifier is derived from the seed, the two devices and the central's epoch, so a
      // central that reconnects within the same epoch shows up under the same one.
      link->centralIdentifier = identifierFor(*remote, at);
      link->peripheral->state_ = PeripheralState::Connected;
      trace(at, TraceKind::Connected, at.name, remote->name);
    }
    if (!c->delegate) return {};
    return [del = c->delegate, c, link, fail] {
      if (fail)
        del->didFailToConnectPeripheral(*c->self, link->peripheral, makeLinkError(LinkError::ConnectionFailed));
      else
        del->didConnectPeripheral(*c->self, link->peripheral);
    };
  });
}

// The central's view of an ended link (under the lock).
void Medium::finishDisconnect(Link& link) {
  auto& p = *link.peripheral;
  // The peripheral may already carry a newer link, whose state and services must survive the late
  // end of this one.
  if (p.link_.get() != &link) return;
  // The caller must hold its own reference to the link: this may drop the last other one, while
  // `p` is still reached through it.
  p.link_.reset();
  p.state_ = PeripheralState::Disconnected;
  p.invalidateServices();
}

// The central's flags drop at once, while each peripheral manager hears of it after `delay`. The
// callback captures ids and not the link, and looks the device up again because it may be detached
// by then.
void Medium::endSubscriptions(Link& link, Duration delay) {
  DeviceRec* remote = byIndex(link.peripheralDevice);
  for (const auto& sub : link.subscriptions) {
    auto pm = sub.manager.lock();
    sub.remote->notifying_ = false;
    if (!remote || !pm || !pm->alive) continue;
    auto central = centralFor(*pm, link);
    deliver(*remote, delay, [this, pm, central, local = sub.local, linkId = link.id, from = link.centralDevice,
                             index = remote->index]() -> Task {
      DeviceRec* at = byIndex(index);
      if (!pm->alive || !at) return {};
      // The same central object serves successive links. If link 7 is lost and link 9 subscribes
      // before the timeout has passed, `currentLink` is 9 when the end of link 7 arrives, and
      // reporting it would wrongly cancel the new subscription.
      if (central->currentLink != linkId) {
        // A newer link of that central subscribed since: this end is not its own.
        trace(*at, TraceKind::Drop, nameOf(from), at->name, 0, "end of an earlier link");
        return {};
      }
      trace(*at, TraceKind::Unsubscribe, nameOf(from), at->name, 0, [&] { return shortUuidText(local->uuid()); });
      if (!pm->delegate) return {};
      return [del = pm->delegate, pm, central, local] { del->didUnsubscribeFromCharacteristic(*pm->self, central, local); };
    });
  }
  link.subscriptions.clear();
}

// Closes the link at once and then tells each side in its own time. A second call does nothing.
// Requests still queued or in flight get no callback of their own: the delegate learns of their
// end from the disconnect.
void Medium::endLink(const std::shared_ptr<Link>& link, End reason) {
  if (link->state == Link::State::Closed) return;
  bool wasConnected = link->state == Link::State::Connected;
  link->state = Link::State::Closed;
  link->requests.clear();
  link->requestInFlight = false;
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (remote) {
    // Managers also hold requests waiting for the application's answer. Those of this link are
    // removed, as there is nothing left to carry the answer.
    for (const auto& pm : remote->peripherals) {
      auto& pend = pm->pending;
      pend.erase(std::remove_if(pend.begin(), pend.end(),
                                [&](const PendingAnswer& a) { return a.link.lock() == link; }),
                 pend.end());
    }
  }
  // What the peripheral side hears: the subscriptions end.
  if (wasConnected) {
    Duration delay = Duration::zero();
    switch (reason) {
      case End::Cancel:
      case End::Destroyed:
      case End::LocalOff:
        // The news travels the link like a request, so it cannot overtake requests sent before it.
        // With the remote's radio off there is no travel, and with a lost link each side notices
        // only after the supervision timeout.
        if (remote) delay = dueOnLink(*link, 0, *remote);
        break;
      case End::RemoteOff: delay = Duration::zero(); break;
      case End::Lost: delay = config.supervisionTimeout; break;
    }
    endSubscriptions(*link, delay);
  }
  auto c = link->central.lock();
  const char* why = "";
  std::optional<BleError> error;
  Duration delay = Duration::zero();
  // Now the central's side. A cancel leaves `error` empty, which is how the delegate tells a
  // disconnect it asked for from the others.
  switch (reason) {
    case End::Cancel: why = "cancelled"; break;
    case End::Destroyed: why = "manager gone"; break;
    case End::LocalOff: why = "radio off"; error = makeLinkError(LinkError::PoweredOff); break;
    case End::RemoteOff:
      why = "remote radio off";
      error = makeLinkError(LinkError::RemoteDisconnected);
      delay = latencyOf(link->centralDevice, link->peripheralDevice);
      break;
    case End::Lost:
      why = "link lost";
      error = makeLinkError(LinkError::ConnectionTimeout);
      delay = config.supervisionTimeout;
      break;
  }
  // The link leaves the lists now, before the delegate hears of it, so no later walk finds it. The
  // callback's capture keeps it alive until then.
  removeLink(c, link);
  // Nobody is left to be told, so the central's view is closed here without a callback. The event
  // is traced at the central's device if that is known, else at the remote.
  if (!c || !c->alive || reason == End::Destroyed || !c->device) {
    DeviceRec* at = c && c->device ? c->device : remote;
    if (at) trace(*at, TraceKind::Disconnected, nameOf(link->centralDevice), nameOf(link->peripheralDevice), 0, why);
    finishDisconnect(*link);
    return;
  }
  if (link->peripheral->state_ == PeripheralState::Connected) link->peripheral->state_ = PeripheralState::Disconnecting;
  // Only a connect still pending when the central's own radio goes off is reported as a failed
  // connect. Other ends of a pending link, a cancel included, are reported as a disconnect.
  bool failed = !wasConnected && reason == End::LocalOff;
  deliver(*c->device, delay, [this, c, link, error, failed, why]() -> Task {
    // Reported onto the peripheral object only while no newer link of it exists.
    const bool current = !link->peripheral->link_ || link->peripheral->link_ == link;
    finishDisconnect(*link);
    if (!c->alive || !c->device) return {};
    if (!current) {
      trace(*c->device, TraceKind::Drop, nameOf(link->centralDevice), nameOf(link->peripheralDevice), 0,
            "end of an earlier link");
      return {};
    }
    trace(*c->device, TraceKind::Disconnected, nameOf(link->centralDevice),
          nameOf(link->peripheralDevice), 0, why);
    if (!c->delegate) return {};
    return [del = c->delegate, c, link, error, failed] {
      if (failed)
        del->didFailToConnectPeripheral(*c->self, link->peripheral, error);
      else
        del->didDisconnectPeripheral(*c->self, link->peripheral, error);
    };
  });
}

// ---- medium: attribute requests ----------------------------------------------------------------

std::shared_ptr<SimCentral> Medium::centralFor(PeripheralCore& p, const Link& link) {
  // One object per central and manager, reused across links, so the application sees the same
  // pointer after a reconnect. The comparison of `currentLink` in endSubscriptions() depends on
  // that.
  auto& slot = p.centrals[link.centralIdentifier];
  if (!slot) slot = std::make_shared<SimCentral>(link.centralIdentifier);
  return slot;
}

void Medium::enqueue(const std::shared_ptr<Link>& link, std::shared_ptr<Request> r) {
  link->requests.push_back(std::move(r));
  pump(link);
}

// Sends the next request if the link is idle. A link carries one request at a time, so answers
// come in the order of the requests. It is called when a request is queued and again when an
// answer lands, with the medium's lock held.
void Medium::pump(const std::shared_ptr<Link>& link) {
  if (link->requestInFlight || link->requests.empty() || link->state != Link::State::Connected) return;
  auto r = link->requests.front();
  link->requests.pop_front();
  link->requestInFlight = true;
  DeviceRec* central = byIndex(link->centralDevice);
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (!central || !remote) return;
  // Such a request never reaches the remote: it goes straight to answer(), which still makes the
  // central wait about a round trip.
  if (r->failLocally) {
    trace(*central, TraceKind::Drop, central->name, remote->name, r->value.size(), "write failed before sending");
    answer(link, r, *r->failLocally);
    return;
  }
  switch (r->kind) {
    case Request::Kind::DiscoverServices: trace(*central, TraceKind::DiscoverServices, central->name, remote->name); break;
    case Request::Kind::DiscoverCharacteristics:
      trace(*central, TraceKind::DiscoverCharacteristics, central->name, remote->name, 0, [&] { return shortUuidText(r->service->uuid_); });
      break;
    case Request::Kind::SetNotify:
      trace(*central, r->enable ? TraceKind::Subscribe : TraceKind::Unsubscribe, central->name, remote->name, 0,
            shortUuidText(r->characteristic->uuid_));
      break;
    case Request::Kind::Read: trace(*central, TraceKind::Read, central->name, remote->name); break;
    case Request::Kind::Write:
      trace(*central, TraceKind::Write, central->name, remote->name, r->value.size(), [&] { return hexPrefix(r->value); });
      break;
  }
  std::weak_ptr<Medium> wm = weak_from_this();
  // Uses post() and not deliver(), because arriveAtPeripheral() takes the medium's lock itself.
  // Under deliver() that lock would already be held, and it is not recursive.
  post(*remote, dueOnLink(*link, 0, *central), [wm, link, r] {
    if (auto m = wm.lock()) m->arriveAtPeripheral(link, r);
  });
}

// Runs on the peripheral device's main queue. It answers at once where the radio can, and
// otherwise hands the request to the manager's delegate. The lock is released before any delegate
// call, since the delegate may call back into the radio.
void Medium::arriveAtPeripheral(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r) {
  std::unique_lock lock(mutex);
  DeviceRec* d = byIndex(link->peripheralDevice);
  if (!d) return;
  if (link->state != Link::State::Connected) {
    trace(*d, TraceKind::Drop, nameOf(link->centralDevice), d->name, r->value.size(), "request after the link ended");
    return;
  }
  if (auto fault = takeDiscoveryFault(*link, *r)) {
    answer(link, r, *fault);
    return;
  }
  switch (r->kind) {
    case Request::Kind::DiscoverServices: {
      std::vector<std::shared_ptr<Published>> found;
      // Only primary services are found. A missing filter matches all of them, while an empty one
      // matches none.
      for (const auto& pub : d->gatt)
        if (pub->valid && pub->primary && (!r->filter || listed(*r->filter, pub->uuid))) found.push_back(pub);
      answer(link, r, AttResult::Success, found);
      return;
    }
    case Request::Kind::DiscoverCharacteristics: {
      const auto& pub = r->service->published_;
      // The service may have been withdrawn while the central, not yet told, still holds it as
      // valid.
      if (!pub->valid) {
        answer(link, r, AttResult::InvalidHandle);
        return;
      }
      std::vector<MutableCharacteristicPtr> found;
      for (const auto& ch : pub->characteristics)
        if (!r->filter || listed(*r->filter, ch->uuid())) found.push_back(ch);
      answer(link, r, AttResult::Success, {}, found);
      return;
    }
    default: break;
  }
  // Requests on one characteristic: find its local side.
  auto service = r->characteristic->service_.lock();
  const auto& pub = service ? service->published_ : nullptr;
  auto pm = pub ? pub->owner.lock() : nullptr;
  // The service or its manager can have gone while the request travelled, so the handle check made
  // in submit() is not enough here.
  if (!pub || !pub->valid || !pm || !pm->alive) {
    answer(link, r, AttResult::InvalidHandle);
    return;
  }
  const MutableCharacteristicPtr& local = r->characteristic->local_;
  auto central = centralFor(*pm, *link);
  if (r->kind == Request::Kind::SetNotify) {
    auto& subs = link->subscriptions;
    // Subscriptions are matched by the central's characteristic object. Subscribing twice, or
    // unsubscribing without a subscription, still succeeds, but `changed` stays false and the
    // delegate is not told.
    auto it = std::find_if(subs.begin(), subs.end(), [&](const Subscription& s) { return s.remote == r->characteristic; });
    bool changed = false;
    if (r->enable && it == subs.end()) {
      subs.push_back(Subscription{pm, local, r->characteristic});
      // From here on, only the end of this link counts as the end of the central's subscription.
      central->currentLink = link->id;
      changed = true;
    } else if (!r->enable && it != subs.end()) {
      subs.erase(it);
      changed = true;
    }
    answer(link, r, AttResult::Success);
    PeripheralManagerDelegate* del = pm->delegate;
    lock.unlock();
    if (!changed || !del) return;
    if (r->enable)
      del->didSubscribeToCharacteristic(*pm->self, central, local);
    else
      del->didUnsubscribeFromCharacteristic(*pm->self, central, local);
    return;
  }
  bool isRead = r->kind == Request::Kind::Read;
  std::uint8_t needProperty = isRead ? property::kRead : property::kWrite;
  std::uint8_t needPermission = isRead ? permission::kReadable : permission::kWriteable;
  // The property and the permission must both allow the access: a characteristic that declares
  // reading but is not readable still refuses.
  if (!(local->properties() & needProperty) || !(local->permissions() & needPermission)) {
    answer(link, r, isRead ? AttResult::ReadNotPermitted : AttResult::WriteNotPermitted);
    return;
  }
  if (isRead) {
    // A characteristic with a fixed value is read without asking the delegate.
    if (auto fixed = local->value()) {
      // An offset equal to the size is allowed and gives an empty piece: with 20 bytes, offset 20
      // answers nothing and offset 21 is an error.
      if (r->offset > fixed->size()) {
        answer(link, r, AttResult::InvalidOffset);
        return;
      }
      answer(link, r, AttResult::Success, {}, {}, Bytes(fixed->begin() + static_cast<std::ptrdiff_t>(r->offset), fixed->end()));
      return;
    }
  }
  // The written value has arrived: the request hands it on (nothing reads it after this point).
  auto request = std::make_shared<AttRequest>(central, local, isRead ? Bytes{} : std::move(r->value), r->offset);
  // Recorded before the lock is released, so the entry is already there when the delegate receives
  // the request.
  pm->pending.push_back(PendingAnswer{request, link, r});
  PeripheralManagerDelegate* del = pm->delegate;
  lock.unlock();
  if (!del) return;
  if (isRead)
    del->didReceiveReadRequest(*pm->self, request);
  else
    del->didReceiveWriteRequests(*pm->self, {request});
}

// Carries a result back to the central, where it updates the remote objects under the lock, starts
// the next request and then calls the delegate. The lock must be held by the caller.
void Medium::answer(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r, AttResult result,
                    std::vector<std::shared_ptr<Published>> services, std::vector<MutableCharacteristicPtr> characteristics,
                    Bytes value) {
  DeviceRec* central = byIndex(link->centralDevice);
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (!central || !remote) return;
  if (r->loseAnswer) {
    trace(*remote, TraceKind::Drop, remote->name, central->name, 0,
          r->kind == Request::Kind::Read ? "read answer lost" : "write answer lost");
    return;  // the request stays in flight: the link carries nothing more
  }
  if (r->kind == Request::Kind::Write)
    trace(*remote, TraceKind::WriteAnswer, remote->name, central->name, 0, [&] { return std::to_string(static_cast<int>(result)); });
  // A value longer than a read answer carries: this piece, then a read of the rest from its offset.
  bool more = false;
  // With a write length of 20 a piece holds 22 bytes, so a value of 50 arrives as 22, 22 and 6. A
  // value of exactly 22 fits and causes no further read.
  if (r->kind == Request::Kind::Read && result == AttResult::Success && value.size() > readCapacity(*link)) {
    value.resize(readCapacity(*link));
    more = true;
  }
  if (r->kind == Request::Kind::Read)
    trace(*remote, TraceKind::ReadAnswer, remote->name, central->name, value.size(), [&] { return hexPrefix(value); });
  // A request that failed locally never spent the outward trip, so one latency is added: at 15 ms
  // the answer comes after 30 ms plus jitter, like a real round trip.
  Duration delay = r->failLocally ? dueOnLink(*link, 1, *central, latencyOf(link->centralDevice, link->peripheralDevice))
                                  : dueOnLink(*link, 1, *remote);
  deliver(*central, delay,
          [this, link, r, result, more, services = std::move(services),
           characteristics = std::move(characteristics), value = std::move(value)]() -> Task {
            std::optional<BleError> error;
            if (result != AttResult::Success) error = makeAttError(result);
            auto c = link->central.lock();
            // The link ended while the answer travelled. The disconnect is reported separately, so
            // the answer is dropped.
            if (link->state != Link::State::Connected || !c || !c->alive) return {};
            // Must come before either pump() below, which does nothing while a request is in
            // flight.
            link->requestInFlight = false;
            auto p = link->peripheral;
            switch (r->kind) {
              case Request::Kind::DiscoverServices:
                for (const auto& pub : services) {
                  // A service found before keeps its object, so handles the application holds stay
                  // good and discoveries with different filters add up. Characteristics are
                  // treated the same way below.
                  bool known = std::any_of(p->services_.begin(), p->services_.end(),
                                           [&](const auto& s) { return s->published_ == pub; });
                  if (!known) p->services_.push_back(std::make_shared<SimService>(weak_from_this(), pub, p));
                }
                break;
              case Request::Kind::DiscoverCharacteristics:
                for (const auto& ch : characteristics) {
                  auto& list = r->service->characteristics_;
                  bool known = std::any_of(list.begin(), list.end(), [&](const auto& x) { return x->local_ == ch; });
                  if (!known) list.push_back(std::make_shared<SimCharacteristic>(weak_from_this(), r->service, ch));
                }
                break;
              case Request::Kind::SetNotify:
                if (!error) r->characteristic->notifying_ = r->enable;
                break;
              case Request::Kind::Read:
                if (error) {
                  // A failing piece discards those before it, and the characteristic keeps its
                  // previous value.
                  r->gathered.clear();
                  break;
                }
                r->gathered.insert(r->gathered.end(), value.begin(), value.end());
                if (more) {
                  r->offset += value.size();
                  // Put at the front, so the remaining pieces go out before other queued requests.
                  // In the example of 50 bytes, the offsets asked for are 0, 22 and 44.
                  link->requests.push_front(r);
                  pump(link);
                  return {};  // the delegate hears of the whole value only
                }
                r->characteristic->value_ = std::exchange(r->gathered, {});
                break;
              case Request::Kind::Write: break;
            }
            // The next request leaves before the delegate hears of this one, so a request made in
            // the callback queues behind those already waiting.
            pump(link);
            if (!p->delegate_) return {};
            return [del = p->delegate_, p, r, error] { callPeripheralDelegate(del, *p, r, error); };
          });
}

// Services gone while the device stays on: each central that discovered one hears of it.
void Medium::invalidate(DeviceRec& d, const std::vector<std::shared_ptr<Published>>& removed) {
  if (removed.empty()) return;
  // Marked first, so that a request already on its way finds the service invalid on arrival.
  for (const auto& pub : removed) pub->valid = false;
  auto& g = d.gatt;
  g.erase(std::remove_if(g.begin(), g.end(), [](const auto& pub) { return !pub->valid; }), g.end());
  for (const auto& link : linksTo(d.index)) {
    if (link->state != Link::State::Connected) continue;
    auto& subs = link->subscriptions;
    // Subscriptions to the withdrawn services are removed without an unsubscribe callback.
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const Subscription& s) {
                                auto svc = s.remote->service_.lock();
                                return !svc || !svc->published_->valid;
                              }),
               subs.end());
    std::vector<std::shared_ptr<SimService>> gone;
    // Only services this central has discovered matter. A central that found none of them hears
    // nothing.
    for (const auto& s : link->peripheral->services_)
      if (!s->published_->valid) gone.push_back(s);
    if (gone.empty()) continue;
    DeviceRec* central = byIndex(link->centralDevice);
    if (!central) continue;
    trace(d, TraceKind::ServicesInvalidated, d.name, central->name, 0, [&] { return shortUuidText(gone.front()->uuid_); });
    // Sent behind the answers already on their way back. Until it arrives, the central still sees
    // the services as valid.
    deliver(*central, dueOnLink(*link, 1, d), [link, gone]() -> Task {
      auto c = link->central.lock();
      if (link->state != Link::State::Connected || !c || !c->alive) return {};
      auto p = link->peripheral;
      for (const auto& s : gone) {
        s->invalidate();
        auto& v = p->services_;
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
      }
      if (!p->delegate_) return {};
      return [del = p->delegate_, p, gone] { del->didModifyServices(*p, {gone.begin(), gone.end()}); };
    });
  }
}

// To be called when room for notifications may have come free. Only managers that had an update
// refused are told, and clearing the flag first gives one call per refusal, however often this
// runs.
void Medium::notifyReady(DeviceRec& d) {
  if (d.notifyInFlight >= d.notifyCapacity) return;
  for (const auto& p : d.peripherals) {
    if (!p->alive || !p->notifyRefused) continue;
    p->notifyRefused = false;
    deliver(d, Duration::zero(), [p]() -> Task {
      if (!p->alive || !p->delegate) return {};
      return [del = p->delegate, p] { del->peripheralManagerIsReadyToUpdateSubscribers(*p->self); };
    });
  }
}

// The peripheral device ends the central device's subscriptions: the central hears that
// notifications stopped, the peripheral managers that the central unsubscribed.
void Medium::stopNotifications(DeviceRec& peripheral, DeviceRec& central) {
  for (const auto& link : linksBetween(central.index, peripheral.index)) {
    // linksBetween() also returns links in the other direction, in which these devices have
    // swapped roles. Their subscriptions are not touched.
    if (link->state != Link::State::Connected || link->centralDevice != central.index) continue;
    for (const auto& sub : link->subscriptions) {
      auto pm = sub.manager.lock();
      trace(peripheral, TraceKind::Unsubscribe, peripheral.name, central.name, 0,
            [&] { return shortUuidText(sub.local->uuid()) + " by the remote"; });
      deliver(central, dueOnLink(*link, 1, peripheral), [link, remote = sub.remote]() -> Task {
        auto c = link->central.lock();
        if (link->state != Link::State::Connected || !c || !c->alive) return {};
        // Changes only when the news arrives, so the central goes on seeing the characteristic as
        // notifying until its delegate is about to be told.
        remote->notifying_ = false;
        auto p = link->peripheral;
        if (!p->delegate_) return {};
        return [del = p->delegate_, p, remote] {
          del->didUpdateNotificationStateForCharacteristic(*p, remote, std::nullopt);
        };
      });
      if (!pm || !pm->alive) continue;
      auto centralObject = centralFor(*pm, *link);
      // The peripheral's own side hears without link latency, since the end began there.
      deliver(peripheral, Duration::zero(), [pm, centralObject, local = sub.local]() -> Task {
        if (!pm->alive || !pm->delegate) return {};
        return [del = pm->delegate, pm, centralObject, local] {
          del->didUnsubscribeFromCharacteristic(*pm->self, centralObject, local);
        };
      });
    }
    // Cleared at once, so a later end of the link does not report the same unsubscribe again.
    link->subscriptions.clear();
  }
}

}  // namespace tw::platform::ble::sim

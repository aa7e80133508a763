#pragma once
// Serving a system event source's descriptor on the main loop.

#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

// Waits for `owner->descriptor` to become readable and then runs `onReadable(*owner)`, again
// each time it returns true. Nothing runs once the owner is gone, has `stopped` or has dropped
// its descriptor, or after a failed wait.
template <class Owner, class OnReadable>
void watchReadable(const std::shared_ptr<Owner>& owner, OnReadable onReadable) {
  if (owner->stopped || !owner->descriptor) return;
  std::weak_ptr<Owner> weak = owner;
  owner->descriptor->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [weak, onReadable](const boost::system::error_code& error) {
                                  auto s = weak.lock();
                                  if (!s || s->stopped || error) return;
                                  if (onReadable(*s)) watchReadable(s, onReadable);
                                });
}

// A controller client with no transport for the fuzz targets: the writer's
// two queues stay with the target, time is a manual clock.
#pragma once

#include <asio/io_context.hpp>

#include "zivara/client/client.hpp"

namespace wevi_fuzz {

// Builds a client whose outgoing items land in two unbounded queues on its own io_context, which
// nothing here runs. Members initialize in declaration order, so the context must stay above the
// queues that take its executor, and the queues and clock above the client built from them.
struct LocalClient {
  asio::io_context io;
  wevi_zivara::rt::ManualClock clock;
  std::pair<wevi_zivara::rt::QueueSender<wevi_zivara::client::OutboundItem>,
            wevi_zivara::rt::QueueReceiver<wevi_zivara::client::OutboundItem>>
      packet_queue = wevi_zivara::rt::make_unbounded_queue<wevi_zivara::client::OutboundItem>(io.get_executor());
  std::pair<wevi_zivara::rt::QueueSender<wevi_zivara::client::OutboundItem>,
            wevi_zivara::rt::QueueReceiver<wevi_zivara::client::OutboundItem>>
      request_queue = wevi_zivara::rt::make_unbounded_queue<wevi_zivara::client::OutboundItem>(io.get_executor());
  // Takes the sending half of each pair, leaving only `second` for use afterwards; the watch's
  // other half is dropped once the client is constructed.
  wevi_zivara::client::WrpZivaraClient client{wevi_zivara::client::ClientIdentity{},
                                              {},
                                              std::move(packet_queue.first),
                                              std::move(request_queue.first),
                                              wevi_zivara::rt::make_watch<bool>(false).first,
                                              clock};
  // The receiver stays owned by this struct; the request queue's is reached through
  // `request_queue.second`.
  wevi_zivara::rt::QueueReceiver<wevi_zivara::client::OutboundItem>& packets() { return packet_queue.second; }
};

}  // namespace wevi_fuzz

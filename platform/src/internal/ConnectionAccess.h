#pragma once
// Internal: building URL connections whose events are told on the network
// thread, for loads whose results go to an operation queue.

#include <functional>
#include <memory>

#include "NetworkEngine.h"
#include "platform/URLConnection.h"

namespace platform {

struct URLConnection::Access {
  /// A connection that tells `delegate` on the network thread; `onCancel` runs
  /// (once, on the cancelling thread) when the connection is cancelled before it ended.
  static std::shared_ptr<URLConnection> createInline(URLRequest request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate,
                                                     internal::LoadOptions options, std::function<void()> onCancel) {
    std::shared_ptr<URLConnection> connection(new URLConnection(std::move(request), std::move(delegate)));
    connection->deliverInline_ = true;
    *connection->options_ = std::move(options);
    connection->onCancel_ = std::move(onCancel);
    return connection;
  }
};

}  // namespace platform

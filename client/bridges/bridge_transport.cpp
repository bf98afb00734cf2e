#include "client/bridges/bridge_transport.h"

#include <utility>

namespace aq::bridges {

http::Transport codexBridgeTransport(std::shared_ptr<CancelToken> ctx, http::Transport base) {
  return [ctx = std::move(ctx), base = std::move(base)](const http::Request& req)
             -> Result<http::Response> {
    std::shared_ptr<CancelToken> own =
        req.cancel ? req.cancel->child() : std::make_shared<CancelToken>();
    uint64_t link = 0;
    if (ctx) {
      // Only a weak hold: the bound context may live far longer than the
      // request, and must not keep finished requests' tokens alive.
      std::weak_ptr<CancelToken> weak = own;
      link = ctx->onCancel([weak] {
        if (auto strong = weak.lock()) strong->cancel();
      });
    }
    http::Request bound = req;
    bound.cancel = own;
    Result<http::Response> resp = base ? base(bound) : http::perform(bound);
    // The whole answer has been read by now (or streamed to its sink), so
    // the exchange is over either way: undo the link and release the token.
    if (ctx) ctx->remove(link);
    own->cancel();
    return resp;
  };
}

Client bindToContext(const Client& client, std::shared_ptr<CancelToken> ctx) {
  return client.withTransport(codexBridgeTransport(std::move(ctx), client.transport()));
}

}  // namespace aq::bridges

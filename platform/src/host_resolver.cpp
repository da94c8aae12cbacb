// Host resolution ("PPB_HostResolver;1.0").
//
// A numeric address (IPv4, or IPv6 with or without brackets) is taken as it
// stands, with no lookup. Anything else is looked up by the resolver's worker
// thread (getaddrinfo, without AI_ADDRCONFIG so that a host with only loopback
// still resolves from its hosts file); the result arrives on the loop. Either
// way the completion comes later, never inside Resolve. IPv4 results come
// before IPv6 ones, each in the system's order.
#include <algorithm>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "internal.h"

namespace ppb {
namespace internal {

namespace {

class Resolver : public ResourceObject {
 public:
  explicit Resolver(PP_Instance instance) : ResourceObject(instance), resolver_(Browser::Get().io()) {}

  // Each call starts from an empty address list, so a failed or rejected request leaves Count at
  // zero. Every error found here is passed to Fail, so the callback runs later, as it does for a
  // lookup.
  int32_t Resolve(const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                  const pp::CompletionCallback& cb) {
    if (closed_) return Fail(cb, PP_ERROR_FAILED);
    if (pending_) return Fail(cb, PP_ERROR_INPROGRESS);
    if (host == nullptr) return Fail(cb, PP_ERROR_BADARGUMENT);
    addresses_.clear();
    port_ = port;
    family_ = hint.family;
    std::string name(host);
    // Only the outer brackets are stripped, so "[::1]" becomes "::1" and then parses as a numeric
    // IPv6 address.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty()) return Fail(cb, PP_ERROR_NAME_NOT_RESOLVED);

    std::error_code ec;
    asio::ip::address numeric = asio::ip::make_address(name, ec);
    if (!ec) {
      if (!Wanted(numeric)) return Fail(cb, PP_ERROR_NAME_NOT_RESOLVED);
      addresses_.push_back(numeric);
      // The list is filled before the callback runs and pending_ stays false, so Count already
      // reports one address.
      return Fail(cb, PP_OK);
    }

    pending_ = true;
    cb_ = cb;
    // The handler holds a shared reference, so the resolver outlives its last resource reference
    // until the lookup ends. LoopHandler makes the completion queued in Resolved run at the end of
    // this handler.
    auto handler = [self = std::static_pointer_cast<Resolver>(shared_from_this())](
                       const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
      LoopHandler turn;
      self->Resolved(error, results);
    };
    const auto flags = asio::ip::resolver_base::flags();
    // The family hint picks the protocol passed to the lookup, so only addresses of that family
    // come back; with no hint both families are asked for. The service is empty, and port_ is
    // applied later in Address.
    if (family_ == PP_NETADDRESS_FAMILY_IPV4)
      resolver_.async_resolve(asio::ip::tcp::v4(), name, std::string(), flags, handler);
    else if (family_ == PP_NETADDRESS_FAMILY_IPV6)
      resolver_.async_resolve(asio::ip::tcp::v6(), name, std::string(), flags, handler);
    else
      resolver_.async_resolve(name, std::string(), flags, handler);
    return PP_OK_COMPLETIONPENDING;
  }

  // While a lookup is under way the list is being rebuilt, so it reports nothing until the
  // callback runs.
  uint32_t Count() const { return pending_ ? 0 : static_cast<uint32_t>(addresses_.size()); }

  PP_Resource Address(uint32_t index) const {
    if (pending_ || index >= addresses_.size()) return 0;
    // Each call makes a new address resource with one reference for the caller.
    return MakeNetAddress(instance(), addresses_[index], port_);
  }

  // Setting closed_ makes every later Resolve fail. Clearing pending_ before the lookup ends makes
  // Resolved drop its result, so the callback runs only once, with PP_ERROR_ABORTED.
  void Close() {
    if (closed_) return;
    closed_ = true;
    addresses_.clear();
    if (pending_) {
      pending_ = false;
      pp::CompletionCallback cb = cb_;
      cb_ = pp::CompletionCallback();
      Browser::Get().Complete(cb, PP_ERROR_ABORTED);
      // A lookup under way on the worker still ends; its result is dropped.
      resolver_.cancel();
    }
  }

  void LastReferenceReleased() override { Close(); }
  void InstanceDestroyed() override { Close(); }

 private:
  bool Wanted(const asio::ip::address& address) const {
    if (family_ == PP_NETADDRESS_FAMILY_IPV4) return address.is_v4();
    if (family_ == PP_NETADDRESS_FAMILY_IPV6) return address.is_v6();
    return true;
  }

  void Resolved(const std::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
    // Close has already run the callback with PP_ERROR_ABORTED.
    if (!pending_) return;  // closed meanwhile
    pending_ = false;
    if (!error) {
      for (const auto& entry : results) {
        asio::ip::address address = entry.endpoint().address();
        // The check drops any address the results repeat. For results v6 a, v4 b, v6 a, v4 c, the
        // list becomes a, b, c, and the partition turns it into b, c, a.
        if (Wanted(address) && std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end())
          addresses_.push_back(address);
      }
      std::stable_partition(addresses_.begin(), addresses_.end(),
                            [](const asio::ip::address& a) { return a.is_v4(); });
    }
    pp::CompletionCallback cb = cb_;
    cb_ = pp::CompletionCallback();
    // A lookup error also leaves the list empty, so every failure is reported as
    // PP_ERROR_NAME_NOT_RESOLVED rather than as its own code.
    cb.Run(addresses_.empty() ? PP_ERROR_NAME_NOT_RESOLVED : PP_OK);
  }

  asio::ip::tcp::resolver resolver_;
  bool pending_ = false;
  bool closed_ = false;
  pp::CompletionCallback cb_;
  std::vector<asio::ip::address> addresses_;
  uint16_t port_ = 0;
  PP_NetAddress_Family family_ = PP_NETADDRESS_FAMILY_UNSPECIFIED;
};

class HostResolverImpl : public HostResolverInterface {
 public:
  PP_Resource Create(PP_Instance instance) override {
    // The object is owned through a shared_ptr, which shared_from_this in Resolve relies on.
    return Browser::Get().AddResource(std::make_shared<Resolver>(instance));
  }
  int32_t Resolve(PP_Resource resolver, const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                  const pp::CompletionCallback& cb) override {
    Resolver* r = Find<Resolver>(resolver);
    // An unknown handle, or one that is not a resolver, still completes asynchronously through
    // Fail.
    return r != nullptr ? r->Resolve(host, port, hint, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  uint32_t GetNetAddressCount(PP_Resource resolver) override {
    Resolver* r = Find<Resolver>(resolver);
    return r != nullptr ? r->Count() : 0;
  }
  PP_Resource GetNetAddress(PP_Resource resolver, uint32_t index) override {
    Resolver* r = Find<Resolver>(resolver);
    return r != nullptr ? r->Address(index) : 0;
  }
};

}  // namespace

std::unique_ptr<HostResolverInterface> MakeHostResolverInterface() { return std::make_unique<HostResolverImpl>(); }

}  // namespace internal
}  // namespace ppb

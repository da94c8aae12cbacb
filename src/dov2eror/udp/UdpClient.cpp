#include "dov2eror/udp/UdpClient.h"

#include <cmath>
#include <cstdint>

#include "dov2eror/Constants.h"
#include "dov2eror/http/HttpClient.h"
#include "pp/module.h"
#include "pp/var.h"

namespace {

const int kReceiveSize = 10240;
const int kMinBatch = 20480;
const int kMaxBatch = 1024000;
const int kRateSlots = 50;
const int kSocketBufferSize = 10240;
const int kMulticastTtl = 128;

PP_TimeTicks now() { return pp::Module::Get()->core()->GetTimeTicks(); }

}  // namespace

UdpClient::UdpClient(pp::InstanceHandle& instance, pp::NetAddress& address, HttpClient* client)
    : _lastTick(0),
      _instantValues(nullptr),
      _instantNumber(kRateSlots),
      _instantIndex(0),
      _instance(instance),
      _address(address),
      _client(client),
      _socket(),
      _factory(this),
      _bufferPosition(0),
      _preBufferingTime(0) {
  _instantValues = new Instant[_instantNumber];
  for (int i = 0; i < _instantNumber; ++i) _instantValues[i] = Instant{0, 0.0};
  _socket = pp::UDPSocketExtensionVendor(_instance);
}

UdpClient::~UdpClient() {
  _socket.Close();
  _factory.CancelAll();
  delete[] _instantValues;
}

void UdpClient::fail(int32_t code) {
  pp::CompletionCallback handler = _readHandler;
  handler.Run(code);
}

void UdpClient::listen(int preBufferingTime, pp::CompletionCallback handler) {
  _preBufferingTime = preBufferingTime;
  _readHandler = handler;
  int32_t rv = _socket.SetOption(PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true),
                                 _factory.NewCallback(&UdpClient::reuseHandler));
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_REUSE_UNAVAILABLE);
}

void UdpClient::reuseHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_REUSE_FAIL);
  int32_t rv = _socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true),
                                 _factory.NewCallback(&UdpClient::broadcastHandler));
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_BROADCAST_UNAVAILABLE);
}

void UdpClient::broadcastHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_BROADCAST_FAIL);
  // Bound to the group's own address, not the any-address: the socket then
  // takes only datagrams sent to the group, never unicast datagrams that
  // anyone sends to the same port on one of the machine's addresses.
  PP_NetAddress_IPv4 ipv4_addr = {};
  _address.DescribeAsIPv4Address(&ipv4_addr);
  int32_t rv;
  {
    pp::NetAddress bindAddress(_instance, ipv4_addr);
    rv = _socket.Bind(bindAddress, _factory.NewCallback(&UdpClient::bindHandler));
  }
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_BIND_UNAVAILABLE);
}

void UdpClient::bindHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_BIND_FAIL);
  int32_t rv = _socket.SetOption(PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(static_cast<int32_t>(kSocketBufferSize)),
                                 _factory.NewCallback(&UdpClient::bufferHandler));
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_BUFFER_UNAVAILABLE);
}

void UdpClient::bufferHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_BUFFER_FAIL);
  int32_t rv = _socket.SetOption(static_cast<PP_UDPSocket_Option>(PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL),
                                 pp::Var(static_cast<int32_t>(kMulticastTtl)),
                                 _factory.NewCallback(&UdpClient::ttlHandler));
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_TTL_UNAVAILABLE);
}

void UdpClient::ttlHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_TTL_FAIL);
  PP_MulticastMembership membership;
  membership.multicast_addr = _address.pp_resource();
  membership.interface_addr = 0;
  membership.source_addr = 0;
  int32_t rv = _socket.JoinMulticast(membership, _factory.NewCallback(&UdpClient::joinHandler));
  if (rv != PP_OK_COMPLETIONPENDING) fail(Constants::UDP_SOCKET_JOIN_UNAVAILABLE);
}

void UdpClient::joinHandler(int32_t result) {
  if (result != PP_OK) return fail(Constants::UDP_SOCKET_JOIN_FAIL);
  _bufferPosition = 0;
  _lastTick = now();
  armReceive();
}

void UdpClient::armReceive() {
  _socket.RecvFrom(_buffer + _bufferPosition, kReceiveSize, _factory.NewCallbackWithOutput(&UdpClient::receiveHandler));
}

// The batch size: the bytes that arrive in the pre-buffering time at the rate
// of the datagrams in the ring, taken as all their bytes over all their time.
// A burst of datagrams microseconds apart then weighs with its short time and
// its few bytes alike and cannot lift the rate above what the stream carries
// (a mean of per-datagram rates would be dominated by the burst).
//
// Every slot counts as it stands: a datagram that read the same time as the
// one before adds its bytes and no time, an empty datagram adds its time and no
// bytes, a slot never written adds nothing. Without bytes or without time there
// is no rate and the batch is the smallest. The rate is cut to whole bytes per
// second, so datagrams of one size at one interval give the rate of any one of
// them. Bytes are summed in 64 bits and the rest in double, so neither a long
// pause nor a long pre-buffering time overflows; the result lies within
// [kMinBatch, kMaxBatch].
int64_t UdpClient::batchSize() const {
  int64_t bytes = 0;
  double seconds = 0;
  for (int i = 0; i < _instantNumber; ++i) {
    bytes += _instantValues[i].bytes;
    seconds += _instantValues[i].seconds;
  }
  if (bytes <= 0 || !(seconds > 0)) return kMinBatch;
  const double rate = std::floor(static_cast<double>(bytes) / seconds);
  const double batch = rate * (_preBufferingTime / 1000.0);
  if (batch > kMaxBatch) return kMaxBatch;
  if (batch < kMinBatch) return kMinBatch;
  return static_cast<int64_t>(batch);
}

void UdpClient::receiveHandler(int32_t result, pp::NetAddress /*source*/) {
  if (result < 0) return fail(-1);

  if (_preBufferingTime < 1) {
    _bufferPosition = 0;
    _client->externalDataEvent(_buffer, result);
  } else {
    const PP_TimeTicks currentTick = now();
    const double diff = currentTick - _lastTick;
    _instantValues[_instantIndex].bytes = result;
    _instantValues[_instantIndex].seconds = diff > 0 ? diff : 0;
    if (++_instantIndex >= _instantNumber) _instantIndex = 0;

    const int64_t totalSize = batchSize();
    if (_bufferPosition + result > totalSize - kReceiveSize) {
      const int size = _bufferPosition + result;
      _bufferPosition = 0;
      _client->externalDataEvent(_buffer, size);
    } else {
      _bufferPosition += result;
    }
    _lastTick = currentTick;
  }

  armReceive();
}
